"""Depth-2 boosted trees that explain themselves as an intercept plus main and pairwise effects.

``XGB2Regressor`` and ``XGB2Classifier`` fit an xgboost ensemble of trees of
depth at most 2, so every tree uses at most two features; ``parse_model`` reads
the ensemble back as purified main and pairwise effect tables through
:class:`~kelvra.models.xgb2.interpret.XGBInterpreter`.
"""

import numpy as np
from copy import copy, deepcopy  # noqa: F401  (deepcopy: the names' and types' copies, via the shared protocol)
from sklearn.utils import check_array  # noqa: F401  (the prediction input check, via the shared protocol)
from sklearn.utils.validation import check_is_fitted  # noqa: F401  (likewise)
from sklearn.preprocessing import LabelBinarizer  # noqa: F401  (the classifier's label encoding, via the shared protocol)
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin, is_classifier

from kelvra.models._hyper_params import BOOSTING, NATIVE_COUNT_FROM_1, StrOptions, check_boosting_settings
from kelvra.models._protocol import (
    ThresholdLabels,
    WeightRules,
    checked_prediction_input,
    fitted_column_names,
    keeps_earlier_fit,
    refuse_unknown_features,
    settle_names_and_types,
    validate_training_input,
)
from kelvra.data.model_cache import unchangeable
from kelvra.models.interpreter import FANOVAInterpreter
from kelvra.models.utils import predict_1D_func_tree, predict_2D_func_tree  # noqa: F401  (via the effect look-up)
from kelvra.models.xgb2.interpret import (XGBInterpreter, effect_partial_dependence, float64_split_edges,
                                         threads_for_prediction)
from kelvra.threads import follows_thread_policy, threads_for

# Weights must be n values or an n x 1 column; infinite weights are refused, and
# rows whose weight is not positive (zero, negative, NaN) are dropped.
_WEIGHT_RULES = WeightRules(error=ValueError, shape_message="sample_weight shape mismatches the input",
                            flatten_first=False, refuse_no_positive=True)


_CONSTRAINTS = {**BOOSTING, "max_depth": [NATIVE_COUNT_FROM_1, None],
                "tree_method": [StrOptions({"auto", "exact", "hist", "approx"})]}


def _name_list(names):
    # One quoted name arrives as a bare str; a containment test on it would
    # match substrings ("x1" in "x10").
    return (names,) if isinstance(names, str) else names


def monotone_text(feature_names, increasing, decreasing):
    """xgboost's monotone constraints as tuple text: 1 increasing, -1 decreasing, 0 free, per feature.

    A name in both lists is increasing; names matching no feature are ignored
    here (:func:`monotone_constraints` refuses them).
    """
    increasing, decreasing = _name_list(increasing), _name_list(decreasing)
    signs = tuple(1 if name in increasing else -1 if name in decreasing else 0 for name in feature_names)
    return str(signs)


def monotone_constraints(estimator, feature_names):
    """The estimator's monotone lists as xgboost's constraint text, refused when they name no feature.

    The names are those of ``feature_names_``: the given names, else the
    fitted table's columns, else X0, X1, ...
    """
    for parameter in ("mono_increasing_list", "mono_decreasing_list"):
        refuse_unknown_features(estimator, parameter, _name_list(getattr(estimator, parameter)), feature_names)
    return monotone_text(feature_names, estimator.mono_increasing_list, estimator.mono_decreasing_list)


class XGB2Base(BaseEstimator):
    # xgboost routes each row through the trees on its own and sums its leaves in the trees' order.
    _rows_predicted_alone = True

    def __init__(self, n_estimators=100, eta=0.3, max_depth=2, tree_method="auto", max_bin=20, reg_lambda=1,
                 reg_alpha=0, gamma=0, feature_names=None, feature_types=None, mono_increasing_list=(),
                 mono_decreasing_list=(), random_state=0):
        self.n_estimators = n_estimators
        self.eta = eta
        self.max_depth = max_depth
        self.tree_method = tree_method
        self.max_bin = max_bin
        self.reg_lambda = reg_lambda
        self.reg_alpha = reg_alpha
        self.gamma = gamma
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.random_state = random_state

    def _fit_xgb_raw(self, X, y, sample_weight, xgb_mono_list):
        self.xgb_params_ = {
            "max_depth": self.max_depth,
            "n_estimators": self.n_estimators,
            "eta": self.eta,
            "gamma": self.gamma,
            "tree_method": self.tree_method,
            "max_bin": self.max_bin,
            "reg_lambda": self.reg_lambda,
            "reg_alpha": self.reg_alpha,
            "monotone_constraints": xgb_mono_list,
            "random_state": self.random_state,
        }
        from xgboost import XGBClassifier, XGBRegressor

        threads = {"n_jobs": threads_for(X.shape[0])}
        if is_classifier(self):
            self.estimator_ = XGBClassifier(**self.xgb_params_, **threads)
        else:
            self.estimator_ = XGBRegressor(**self.xgb_params_, **threads)
        self.estimator_.fit(X, y.ravel(), sample_weight=sample_weight)

    @follows_thread_policy
    @keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        """Fit the boosted trees on X and y (optionally weighted); returns the estimator."""
        # The rows bound a tree's size: a deep tree on a small table stays small.
        n_rows = len(X) if hasattr(X, "__len__") else None
        check_boosting_settings(self, _CONSTRAINTS, self.max_depth, n_rows=n_rows)
        X, y, sample_weight = self._validate_input(X, y, sample_weight)
        # Names and types of other columns than X's would speak of features the model does not have.
        names, types = settle_names_and_types(self.feature_names, self.feature_types, self.n_features_in_,
                                              refuse_duplicates=False, columns=fitted_column_names(self))
        # Checked before anything is replaced, so that a refused setting leaves an earlier fit whole.
        constraints = monotone_constraints(self, names)
        self.feature_names_, self.feature_types_ = names, types
        self._fit_xgb_raw(X, y, sample_weight, constraints)
        self.is_fitted_ = True
        # The rows are kept for the interpretation: rows no one can change (the experiment's cached training
        # rows) as they are, any others as a copy.
        self.X_ = X if unchangeable(X) else copy(X)
        # The interpretation centres the main effects on the training rows as they were weighed.
        self.sample_weight_ = None if sample_weight is None else np.asarray(sample_weight, dtype=float).ravel().copy()
        return self

    def _base_extract_rules(self):
        """The distinct split thresholds of the raw model per feature name; sets ``n_splits_raw_``."""
        all_splits = {}
        xgbtree = self.estimator_.get_booster().trees_to_dataframe()
        splits = xgbtree[xgbtree["Split"].notna()]
        by_feature = {name: group["Split"].to_numpy(dtype=float) for name, group in splits.groupby("Feature")}
        for i in range(self.n_features_in_):
            feature_name = self.feature_names_[i]
            booster_names = self.estimator_.get_booster().feature_names
            xgbfn = booster_names[i] if booster_names is not None else "f" + str(i)
            all_splits[feature_name] = np.sort(np.unique(by_feature.get(xgbfn, np.empty(0))))
        self.n_splits_raw_ = sum(len(v) for v in all_splits.values())
        return all_splits

    def partial_dependence(self, fidx, X):
        """One main (one index) or pairwise (two indices) effect evaluated at every row of X.

        The effect is found by its set of columns, so a pair matches in either
        order; it is always evaluated with its own column order and grids.
        """
        return effect_partial_dependence(self.effects_, fidx, X)

    def parse_model(self):
        """Decompose the fitted ensemble into ``effects_`` and ``intercept_``; returns the interpreter object.

        Refused (before anything changes) for trees deeper than 2 or of unlimited
        depth, judged by the depth the model was fitted with when it is fitted,
        and for repeated feature names, whose effects would replace each other.
        """
        depth = getattr(self, "xgb_params_", {}).get("max_depth", self.max_depth)
        if depth is None or not 1 <= depth <= 2:
            raise ValueError("Cannot interpret XGB with depth more than 2.")
        estimator = self.estimator_
        if len(set(self.feature_names_)) != len(self.feature_names_):
            raise ValueError("Feature names must be unique to interpret the model.")
        self.unp_ = XGBInterpreter(estimator, purification=True, true_to_data=False,
                                   feature_names=self.feature_names_, feature_types=self.feature_types_)
        self.unp_.fit(self.X_, sample_weight=getattr(self, "sample_weight_", None))
        self.effects_ = self.unp_.effects_
        self.intercept_ = self.unp_.intercept_
        return _XGB2Interpreter(self)


class _XGB2Interpreter(FANOVAInterpreter):
    """Interpreter of a fitted XGB2: its effects route a row by its value rounded to float32, as xgboost does."""

    def _row_edges(self, edges):
        # A float64 value just below a float32 split point rounds onto it and takes the upper step: the grid
        # point shown is where those rows start, so that a row read on the grid finds its own step.
        return float64_split_edges(edges)


class XGB2Regressor(RegressorMixin, XGB2Base):
    """Depth-2 XGBoostRegressor.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of gradient boosted trees.
    eta : float, default=0.3
        Boosting learning rate.
    max_depth : int, default=2
        Max tree depth
    tree_method : {"exact", "hist", "approx", "gpu_hist", "auto"}, default="auto"
        Specify which tree method to use.
    max_bin : int, default=256
        If using histogram-based algorithm, maximum number of bins per feature.
    reg_alpha : float, default=0
        L1 regularization term on weights.
    reg_lambda : float, default=0
        L2 regularization term on weights. ``model_train(model="xgb2")`` trains
        with reg_lambda=1, the experiment's setting: give reg_lambda=1 here for
        the model it trains.
    gamma : float, default=0
        Minimum loss reduction required to make a further partition on a leaf node of the tree.
    feature_names : list or None, default=None
        The list of feature names (when None: the columns of a fitted table, else X0, X1, ...).
    feature_types : list or None, default=None
        The list of feature types. Available types include "numerical" and "categorical".
    mono_increasing_list : tuple of str, default=()
        The feature name tuple subject to monotonic increasing constraint.
    mono_decreasing_list : tuple of str, default=()
        The feature name tuple subject to monotonic decreasing constraint. Names are those of
        ``feature_names_``; a name of no feature is refused at fit.
    random_state : int, default=0
        The random seed.

    Attributes
    ----------
    n_features_in_ : int
        The number of input features.
    is_fitted_ : bool
        Indicator of whether the model is fitted.
    feature_names_ : list of str
        The feature name list of all input features.
    feature_types_ : list of str
        The feature type list of all input features.
    xgb_params_ : dict
        The parameter dict of XGB model.
    """

    def __init__(self, n_estimators=100, eta=0.3, max_depth=2, tree_method="auto", max_bin=256, reg_lambda=0,
                 reg_alpha=0, gamma=0, feature_names=None, feature_types=None, mono_increasing_list=(),
                 mono_decreasing_list=(), random_state=0):
        super(XGB2Regressor, self).__init__(
            n_estimators=n_estimators, eta=eta, max_depth=max_depth, tree_method=tree_method, max_bin=max_bin,
            reg_lambda=reg_lambda, reg_alpha=reg_alpha, gamma=gamma, feature_names=feature_names,
            feature_types=feature_types, mono_increasing_list=mono_increasing_list,
            mono_decreasing_list=mono_decreasing_list, random_state=random_state)

    def _more_tags(self):
        return {"_xfail_checks": {"check_sample_weights_invariance":
                                  "zero sample_weight is not equivalent to removing samples"}}

    def __sklearn_tags__(self):
        return super().__sklearn_tags__()

    def _validate_input(self, x, y, sample_weight):
        return validate_training_input(self, x, y, sample_weight, classifier=False, rules=_WEIGHT_RULES)

    @follows_thread_policy
    def predict(self, X):
        """Predicted values of the fitted ensemble."""
        X = checked_prediction_input(self, X)
        with threads_for_prediction(self.estimator_, X.shape[0]) as model:
            return model.predict(X)


class XGB2Classifier(ThresholdLabels, ClassifierMixin, XGB2Base):
    """Depth-2 XGBoostClassifier.

    Parameters
    ----------
    n_estimators : int, default=100
        Number of gradient boosted trees.
    eta : float, default=0.3
        Boosting learning rate.
    max_depth : int, default=2
        Max tree depth
    tree_method : {"exact", "hist", "approx", "gpu_hist", "auto"}, default="auto"
        Specify which tree method to use.
    max_bin : int, default=256
        If using histogram-based algorithm, maximum number of bins per feature.
    reg_alpha : float, default=0
        L1 regularization term on weights.
    reg_lambda : float, default=0
        L2 regularization term on weights. ``model_train(model="xgb2")`` trains
        with reg_lambda=1, the experiment's setting: give reg_lambda=1 here for
        the model it trains.
    gamma : float, default=0
        Minimum loss reduction required to make a further partition on a leaf node of the tree.
    feature_names : list or None, default=None
        The list of feature names (when None: the columns of a fitted table, else X0, X1, ...).
    feature_types : list or None, default=None
        The list of feature types. Available types include "numerical" and "categorical".
    mono_increasing_list : tuple of str, default=()
        The feature name tuple subject to monotonic increasing constraint.
    mono_decreasing_list : tuple of str, default=()
        The feature name tuple subject to monotonic decreasing constraint. Names are those of
        ``feature_names_``; a name of no feature is refused at fit.
    random_state : int, default=0
        The random seed.

    Attributes
    ----------
    n_features_in_ : int
        The number of input features.
    is_fitted_ : bool
        Indicator of whether the model is fitted.
    feature_names_ : list of str
        The feature name list of all input features.
    feature_types_ : list of str
        The feature type list of all input features.
    xgb_params_ : dict
        The parameter dict of XGB model.
    """

    def __init__(self, n_estimators=100, eta=0.3, max_depth=2, tree_method="auto", max_bin=256, reg_lambda=0,
                 reg_alpha=0, gamma=0, feature_names=None, feature_types=None, mono_increasing_list=(),
                 mono_decreasing_list=(), random_state=0):
        super(XGB2Classifier, self).__init__(
            n_estimators=n_estimators, eta=eta, max_depth=max_depth, tree_method=tree_method, max_bin=max_bin,
            reg_lambda=reg_lambda, reg_alpha=reg_alpha, gamma=gamma, feature_names=feature_names,
            feature_types=feature_types, mono_increasing_list=mono_increasing_list,
            mono_decreasing_list=mono_decreasing_list, random_state=random_state)

    def _more_tags(self):
        return {"binary_only": True,
                "_xfail_checks": {"check_sample_weights_invariance":
                                  "zero sample_weight is not equivalent to removing samples"}}

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.classifier_tags.multi_class = False
        return tags

    def _validate_input(self, x, y, sample_weight):
        return validate_training_input(self, x, y, sample_weight, classifier=True, rules=_WEIGHT_RULES)

    @follows_thread_policy
    def decision_function(self, X):
        """Log-odds of the second class, from its probability clipped to [1e-7, 1 - 1e-7]."""
        pred_proba = self.predict_proba(X)[:, 1]
        pred_proba = np.clip(pred_proba, 1e-7, 0.9999999)
        return np.log(pred_proba / (1 - pred_proba))

    @follows_thread_policy
    def predict_proba(self, X):
        """Probabilities of the two classes, in the order of ``classes_``."""
        X = checked_prediction_input(self, X)
        with threads_for_prediction(self.estimator_, X.shape[0]) as model:
            return model.predict_proba(X)


def __getattr__(name):
    # xgboost loads with the first fit of this family (or the first read of these names).
    if name in ("XGBClassifier", "XGBRegressor"):
        import xgboost

        return getattr(xgboost, name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
