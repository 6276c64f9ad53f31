"""Generalized linear models with one-hot encoded categorical features.

``GLMRegressor`` is a facade that picks one of four regression engines from its
two regularisation strengths and forwards everything it lacks to it;
``GLMClassifier`` is a factory returning the logistic engine. Each engine pairs
:class:`BaseKvLinear` (validation, encoding, effect records, prediction,
interpretation hooks) with a scikit-learn linear model that does the fit.

The processed matrix (numerical columns unchanged, each categorical feature a
block whose first, reference column is all zeros) is rebuilt from X by the
native engine ``kelvra._core.glm`` when an effect needs it; predictions read
the rows in place through the same engine, never building the matrix.
"""

import inspect
import warnings
from numbers import Real

import numpy as np
import sklearn
from packaging import version
from sklearn.base import BaseEstimator, is_classifier
from sklearn.exceptions import ConvergenceWarning, NotFittedError
from sklearn.linear_model import ElasticNet, Lasso, LinearRegression, LogisticRegression, Ridge
from sklearn.preprocessing import OneHotEncoder

from .._core import glm as _design
from ._hyper_params import Options, StrOptions, ZeroOrAtLeast, check_hyper_parameters
from ._protocol import (
    ThresholdLabels,
    WeightRules,
    checked_prediction_input,
    kept_on_failure,
    restore,
    fitted_column_names,
    settle_names_and_types,
    validate_training_input,
    with_kind,
)
from ._unseen import CategoryLayout
from .interpreter import GLMInterpreter
from ..threads import follows_thread_policy
from ..utils.thread_warnings import caught_here


def _sklearn_older_than_1_2(version_text):
    """True when a scikit-learn version text orders before 1.2 (PEP 440 ordering)."""
    return version.parse(version_text) < version.parse("1.2")


_is_sklearn_lt_1_2 = False
_sklearn_version = sklearn.__version__
if _sklearn_older_than_1_2(_sklearn_version):
    _is_sklearn_lt_1_2 = True

_GLM_WEIGHTS = WeightRules(
    error=ValueError,
    shape_message="sample_weight shape mismatches the input",
    flatten_first=False,
    refuse_no_positive=False,
)


def _is_zero(value):
    # Equality with the integer 0: 0, 0.0 and False are zero; None and NaN are
    # not, nor is a value that does not compare as one truth (an array): fit
    # refuses that one with the parameter's range.
    try:
        return bool(value == 0)
    except (TypeError, ValueError):
        return False


def _init_sklearn_parent(engine, parent, params):
    """Run the scikit-learn model's constructor with the parameters it takes.

    Parameters that the installed scikit-learn no longer takes (the logistic
    ``multi_class``) are stored as plain attributes, so the engine keeps its
    documented signature on every version; parameters it added keep their
    scikit-learn defaults.
    """
    accepted = inspect.signature(parent.__init__).parameters
    parent.__init__(engine, **{name: value for name, value in params.items() if name in accepted})
    for name, value in params.items():
        if name not in accepted:
            setattr(engine, name, value)


class GLMRegressor(BaseEstimator):
    """A wrapper of generalized linear model regressor in scikit-learn.

    Parameters
    ----------
    feature_names : list or None, default=None
        The list of feature names.
    feature_types : list or None, default=None
        The list of feature types. Available types include "numerical" and "categorical".
    l1_regularization : float, default=0
        The strength of the L1 penalty, a non-negative float.
        {l1_regularization=0 & l2_regularization=0}: Ordinary least squares Linear Regression.
        {l1_regularization>0 & l2_regularization=0}: Lasso Regression.
        {l1_regularization=0 & l2_regularization>0}: Ridge Regression.
        {l1_regularization>0 & l2_regularization>0}: Elasticnet Regression.
    l2_regularization : float, default=0
        The strength of the L2 penalty, a non-negative float.
        {l1_regularization=0 & l2_regularization=0}: Ordinary least squares Linear Regression.
        {l1_regularization>0 & l2_regularization=0}: Lasso Regression.
        {l1_regularization=0 & l2_regularization>0}: Ridge Regression.
        {l1_regularization>0 & l2_regularization>0}: Elasticnet Regression.
    fit_intercept : bool, default=True
        Whether to fit intercept.
    random_state : int, default=0
        Random state of model.

    Attributes
    ----------
    feature_names_ : list
        The feature name list of all input features.
    feature_types_ : list
        The feature type list of all input features.
    """

    def __init__(self, feature_names=None, feature_types=None, l1_regularization=0, l2_regularization=0,
                 fit_intercept=True, random_state=0):
        self.l1_regularization = l1_regularization
        self.l2_regularization = l2_regularization
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.fit_intercept = fit_intercept
        self.random_state = random_state
        self.__model__ = self._build_engine()

    def _build_engine(self):
        """A new, unfitted engine chosen by the two strengths, carrying the facade's settings."""
        l1, l2 = self.l1_regularization, self.l2_regularization
        params = dict(feature_names=self.feature_names, feature_types=self.feature_types,
                      l1_regularization=l1, l2_regularization=l2, fit_intercept=self.fit_intercept)
        if _is_zero(l1) and _is_zero(l2):
            return KvLinearRegression(**params)
        if _is_zero(l2):
            return KvLasso(**params, random_state=self.random_state)
        if _is_zero(l1):
            return KvRidge(**params, random_state=self.random_state)
        return KvElasticNet(**params, random_state=self.random_state)

    def __getattr__(self, attr):
        # Reached only for names the facade itself lacks. Without an engine
        # (a failed construction, or an object being unpickled) there is
        # nothing to forward to.
        try:
            engine = self.__dict__["__model__"]
        except KeyError:
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'") from None
        return getattr(engine, attr)

    def set_params(self, **params):
        """Set parameters; returns the engine, which a new strength replaces.

        A rebuilt engine receives every current setting of the facade, so that
        a grid search over the strengths keeps the feature names and types, the
        intercept setting and the random state. ``random_state`` is a parameter
        of the facade whatever the engine: the least-squares engine, which has
        none, is not handed it.
        """
        for name, value in params.items():
            setattr(self, name, value)
            if name in ("l1_regularization", "l2_regularization"):
                self.__model__ = self._build_engine()
        engine = self.__model__
        if isinstance(engine, KvLinearRegression):
            params = {name: value for name, value in params.items() if name != "random_state"}
        return engine.set_params(**params)

    def __sklearn_tags__(self):
        # The facade is whatever its engine is (a regressor).
        return self.__model__.__sklearn_tags__()


class GLMClassifier:
    """A wrapper of generalized linear model classifier in scikit-learn.

    Calling it returns a :class:`KvLogisticRegression` engine, which reports
    itself as "GLMClassifier"; no object of this class is ever created.

    Parameters
    ----------
    feature_names : list or None, default=None
        The list of feature names.
    feature_types : list or None, default=None
        The list of feature types. Available types include "numerical" and "categorical".
    l1_regularization : float, default=0
        The strength of the L1 penalty, a non-negative float.
    l2_regularization : float, default=0
        The strength of the L2 penalty, a non-negative float.
    random_state : int or None, default=0
        Random state of the solvers that draw one (liblinear for L1 alone,
        saga for both penalties), as the regressor's: the same data, settings
        and random state give the same model on every run.

    Attributes
    ----------
    feature_names_ : list
        The feature name list of all input features.
    feature_types_ : list
        The feature type list of all input features.
    """

    def __new__(cls, feature_names=None, feature_types=None, *args, **kwargs):
        kwargs.setdefault("random_state", 0)
        return KvLogisticRegression(*args, feature_names=feature_names, feature_types=feature_types, **kwargs)


def _unconverged_note(model):
    """What a fit that stopped at its iteration limit says, with the settings that let it converge."""
    limit = getattr(model, "max_iter", None)
    said = "" if limit is None else f" (max_iter={limit})"
    return (f"The solver stopped at its iteration limit{said} before it converged: a larger max_iter, a larger "
            "tol or stronger regularisation may let it converge.")


class BaseKvLinear(BaseEstimator):

    def __init__(self, feature_names=None, feature_types=None, l1_regularization=0, l2_regularization=0):
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.l1_regularization = l1_regularization
        self.l2_regularization = l2_regularization

    def __sklearn_is_fitted__(self):
        return bool(getattr(self, "is_fitted_", False))

    def __sklearn_tags__(self):
        # Dense input and a single target only, whatever the scikit-learn parent accepts.
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = False
        tags.array_api_support = False
        tags.target_tags.multi_output = False
        tags.target_tags.single_output = True
        return tags

    def _validate_input(self, x, y, sample_weight):
        """Internal function for validating the inputs of the fit function.

        Samples with zero sample_weight are removed; the other weights are
        normalized so that they sum to the sample size; a single sample is
        refused; a classifier's two labels are encoded as 0 and 1.
        """
        return validate_training_input(self, x, y, sample_weight, classifier=is_classifier(self),
                                       rules=_GLM_WEIGHTS)

    def _reset_params(self):
        self.set_params(l1_regularization=self.l1_regularization)
        self.set_params(l2_regularization=self.l2_regularization)

    def _set_translating(self, params):
        """The ``set_params`` of the penalised engines: store every keyword as given, unchecked.

        The engine's ``_translate_strengths`` runs right after each strength,
        so a penalty setting given in the same call survives only when it
        comes after the last strength.
        """
        for name, value in params.items():
            setattr(self, name, value)
            if name in ("l1_regularization", "l2_regularization"):
                self._translate_strengths()
        return self

    def _design_layout(self):
        """Column, category offsets and categories of the effect records, as the native engine reads them."""
        records = list(self.effects_["1D"].values())
        cols = np.array([record["fidx"][0] for record in records], dtype=np.int64)
        levels = [np.asarray(record["categories"], dtype=float) if record["type"] == "categorical"
                  else np.empty(0) for record in records]
        offsets = np.zeros(len(records) + 1, dtype=np.int64)
        offsets[1:] = np.cumsum([len(level) for level in levels])
        categories = np.concatenate(levels) if levels else np.empty(0)
        return records, cols, offsets, categories

    def _category_layout(self):
        """The effect records' layout, for reading categories unseen in training."""
        records, cols, offsets, categories = self._design_layout()
        names = tuple(self.feature_names_[record["fidx"][0]] for record in records)
        return CategoryLayout(names, cols, offsets, categories)

    def _checked_matrix(self, X):
        """X as a 2-D float array holding every column the records read."""
        X = np.asarray(X, dtype=float)
        if X.ndim != 2:
            raise ValueError(f"X should be a 2-D array; got {X.ndim} dimension(s). Reshape your data, "
                             "e.g. with X.reshape(1, -1) for a single sample.")
        cols = self._design_layout()[1]
        needed = int(cols.max()) + 1 if cols.size else 0
        if X.shape[1] < needed:
            raise IndexError(f"X has {X.shape[1]} columns, but the model reads column {needed - 1}.")
        return X

    def _get_processed_data(self, X):
        # A category unseen in training reads as its feature's reference level
        # (zeros throughout the block), as a new level of a nominal feature has
        # no coefficient of its own.
        return self._category_layout().design(self._checked_matrix(X))

    def unseen_categories(self, X):
        """{feature name: codes} of the categories in X that training never saw (read as the reference level)."""
        if not hasattr(self, "effects_"):
            raise NotFittedError("The model is not fitted.")
        return self._category_layout().unseen(self._checked_matrix(X))

    def _fit_linear_model(self, processed, y, sample_weight):
        """Fit the scikit-learn parent on the processed matrix (the class after BaseKvLinear)."""
        super(BaseKvLinear, self).fit(processed, y, sample_weight)

    @follows_thread_policy
    def fit(self, X, y, sample_weight=None):
        # The settings as the user gave them, before the strengths are
        # translated over the scikit-learn model's own (which would hide a bad C).
        check_hyper_parameters(self, self._parameter_constraints)
        self._reset_params()
        snapshot = kept_on_failure(self)
        X, y, sample_weight = self._validate_input(X, y, sample_weight)
        # Validation failures leave what validation wrote; any later failure
        # puts the estimator back as it was, so an earlier fit stays usable.
        try:
            self._fit_validated(X, y, sample_weight)
        except BaseException:
            restore(self, snapshot)
            raise
        return self

    def _fit_validated(self, X, y, sample_weight):
        names, types = settle_names_and_types(self.feature_names, self.feature_types, self.n_features_in_,
                                              refuse_duplicates=True, columns=fitted_column_names(self))
        self.feature_names_ = names
        self.feature_types_ = types
        self.effects_ = {"1D": {}}
        column = 0
        for j, (name, ftype) in enumerate(zip(names, types)):
            if ftype == "categorical":
                encoder = OneHotEncoder(drop="first").fit(X[:, [j]])
                categories = encoder.categories_[0].tolist()
                k = len(categories)
                self.effects_["1D"][name] = {
                    "fidx": (j,),
                    "fidx_dummy": tuple(range(column, column + k)),
                    "categories": categories,
                    "feature_name_dummy": [f"{name}_{i}" for i in range(k)],
                    "type": ftype,
                    "type_dummy": [name] * k,
                    "encoder": encoder,
                }
                column += k
            else:
                self.effects_["1D"][name] = {
                    "fidx": (j,),
                    "fidx_dummy": (column,),
                    "feature_name_dummy": [name],
                    "type_dummy": ["Numeric"],
                    "type": ftype,
                }
                column += 1
        processed = self._get_processed_data(X)

        # The parent's fit records the processed column count and, for a
        # classifier, the 0/1 codes; the estimator keeps the input's.
        kept = {key: self.__dict__[key] for key in ("n_features_in_", "feature_names_in_", "classes_")
                if key in self.__dict__}
        # The solver's own warning would reach the notebook in its words: the model says it in a note. Only
        # this thread's warnings are taken (a fit in another thread keeps its own).
        with caught_here(ConvergenceWarning) as caught:
            self._fit_linear_model(processed, y, sample_weight)
        unconverged = any(issubclass(w.category, ConvergenceWarning) for w in caught)
        for w in caught:
            if not issubclass(w.category, ConvergenceWarning):
                warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)
        self.training_note_ = _unconverged_note(self) if unconverged else None
        self.__dict__.pop("feature_names_in_", None)
        self.__dict__.update(kept)

        self.is_fitted_ = True
        self.coef_ = np.ravel(self.coef_)
        # A regression engine fitted without an intercept reports a plain 0.0.
        self.intercept_ = np.atleast_1d(np.asarray(self.intercept_, dtype=float)).ravel()

        records = list(self.effects_["1D"].values())
        starts = np.array([record["fidx_dummy"][0] for record in records] + [self.coef_.shape[0]],
                          dtype=np.int64)
        means = _design.block_contributions(processed, np.asarray(self.coef_, dtype=float), starts).mean(axis=0)
        for record, mean in zip(records, means):
            record["coefs"] = self.coef_[list(record["fidx_dummy"])]
            record["main_effect_mean"] = float(mean)

    def _linear_output(self, X):
        """The processed matrix of X times the coefficients plus the intercept, without building the matrix.

        Rows are read in place, an unseen category as its feature's reference
        level, so that a prediction needs no memory beyond its result.
        """
        layout = self._category_layout()
        # NaN and infinity pass the shared prediction check: the engine names the
        # feature that holds them.
        X = self._checked_matrix(checked_prediction_input(self, X, finite=False))
        # ``sparsify`` leaves the coefficients a sparse row.
        coef = self.coef_.toarray() if hasattr(self.coef_, "toarray") else self.coef_
        values, refused = _design.linear_output(X, layout.cols, layout.offsets, layout.categories,
                                                np.ravel(np.asarray(coef, dtype=float)), float(self.intercept_[0]))
        if refused >= 0:
            layout.refuse(refused, X)
        return values

    @follows_thread_policy
    def predict(self, X):
        if not hasattr(self, "coef_"):
            raise NotFittedError("The model is not fitted.")
        return self._linear_output(X)

    def partial_dependence(self, fidx, X):
        if not hasattr(self, "coef_"):
            raise NotFittedError("The Model Has Not Being fitted.")
        record = self.effects_["1D"][self.feature_names_[fidx[0]]]
        processed = self._get_processed_data(X)
        return processed[:, list(record["fidx_dummy"])] @ record["coefs"]

    def parse_model(self):
        return GLMInterpreter(self)


class KvElasticNet(BaseKvLinear, ElasticNet):
    _estimator_type = "regressor"

    def __init__(self, feature_names=None, feature_types=None, l1_regularization=0, l2_regularization=0,
                 alpha=1.0, l1_ratio=0.5, fit_intercept=True, precompute=False, max_iter=1000, copy_X=True,
                 tol=0.0001, warm_start=False, positive=False, random_state=None, selection="cyclic"):
        BaseKvLinear.__init__(self, feature_names=feature_names, feature_types=feature_types,
                              l1_regularization=l1_regularization, l2_regularization=l2_regularization)
        _init_sklearn_parent(self, ElasticNet, dict(
            alpha=alpha, l1_ratio=l1_ratio, fit_intercept=fit_intercept, precompute=precompute,
            max_iter=max_iter, copy_X=copy_X, tol=tol, warm_start=warm_start, positive=positive,
            random_state=random_state, selection=selection))
        type(self).__name__ = "GLMRegressor"

    def set_params(self, **params):
        return self._set_translating(params)

    def _translate_strengths(self):
        l1, l2 = self.l1_regularization, self.l2_regularization
        weight = l1 / (l1 + l2)
        self.alpha = l1 + l2
        self.l1_ratio = weight


class KvLinearRegression(BaseKvLinear, LinearRegression):
    _estimator_type = "regressor"

    def __init__(self, feature_names=None, feature_types=None, l1_regularization=0, l2_regularization=0,
                 fit_intercept=True, copy_X=True, n_jobs=None, positive=False):
        BaseKvLinear.__init__(self, feature_names=feature_names, feature_types=feature_types,
                              l1_regularization=l1_regularization, l2_regularization=l2_regularization)
        _init_sklearn_parent(self, LinearRegression, dict(
            fit_intercept=fit_intercept, copy_X=copy_X, n_jobs=n_jobs, positive=positive))
        type(self).__name__ = "GLMRegressor"


class KvLasso(BaseKvLinear, Lasso):
    _estimator_type = "regressor"

    def __init__(self, feature_names=None, feature_types=None, l1_regularization=0, l2_regularization=0,
                 alpha=1.0, fit_intercept=True, precompute=False, copy_X=True, max_iter=1000, tol=0.0001,
                 warm_start=False, positive=False, random_state=None, selection="cyclic"):
        BaseKvLinear.__init__(self, feature_names=feature_names, feature_types=feature_types,
                              l1_regularization=l1_regularization, l2_regularization=l2_regularization)
        _init_sklearn_parent(self, Lasso, dict(
            alpha=alpha, fit_intercept=fit_intercept, precompute=precompute, copy_X=copy_X,
            max_iter=max_iter, tol=tol, warm_start=warm_start, positive=positive,
            random_state=random_state, selection=selection))
        type(self).__name__ = "GLMRegressor"

    def set_params(self, **params):
        return self._set_translating(params)

    def _translate_strengths(self):
        self.alpha = self.l1_regularization


class KvRidge(BaseKvLinear, Ridge):
    _estimator_type = "regressor"

    def __init__(self, feature_names=None, feature_types=None, l1_regularization=0, l2_regularization=0,
                 alpha=1.0, fit_intercept=True, copy_X=True, max_iter=None, tol=0.001, solver="auto",
                 positive=False, random_state=None):
        BaseKvLinear.__init__(self, feature_names=feature_names, feature_types=feature_types,
                              l1_regularization=l1_regularization, l2_regularization=l2_regularization)
        _init_sklearn_parent(self, Ridge, dict(
            alpha=alpha, fit_intercept=fit_intercept, copy_X=copy_X, max_iter=max_iter, tol=tol,
            solver=solver, positive=positive, random_state=random_state))
        type(self).__name__ = "GLMRegressor"

    def set_params(self, **params):
        return self._set_translating(params)

    def _translate_strengths(self):
        self.alpha = self.l2_regularization


# Parameters of the installed LogisticRegression; the engine hands it only these.
_LOGISTIC_ACCEPTED = inspect.signature(LogisticRegression.__init__).parameters
# From scikit-learn 1.8 on, `penalty` is deprecated: the penalty is then said
# through `l1_ratio` (0 for L2, 1 for L1) and `C=np.inf` for none.
_PENALTY_DEPRECATED = ("penalty" in _LOGISTIC_ACCEPTED
                       and _LOGISTIC_ACCEPTED["penalty"].default == "deprecated")


class KvLogisticRegression(ThresholdLabels, BaseKvLinear, LogisticRegression):
    _estimator_type = "classifier"

    _MODEL_PARAMS = ("penalty", "dual", "tol", "C", "fit_intercept", "intercept_scaling", "class_weight",
                     "random_state", "solver", "max_iter", "multi_class", "verbose", "warm_start", "n_jobs",
                     "l1_ratio")

    def __init__(self, feature_names=None, feature_types=None, l1_regularization=0, l2_regularization=0,
                 penalty="l2", dual=False, tol=0.0001, C=1.0, fit_intercept=True, intercept_scaling=1,
                 class_weight=None, random_state=None, solver="lbfgs", max_iter=100, multi_class="auto",
                 verbose=0, warm_start=False, n_jobs=None, l1_ratio=None):
        BaseKvLinear.__init__(self, feature_names=feature_names, feature_types=feature_types,
                              l1_regularization=l1_regularization, l2_regularization=l2_regularization)
        _init_sklearn_parent(self, LogisticRegression, dict(
            penalty=penalty, dual=dual, tol=tol, C=C, fit_intercept=fit_intercept,
            intercept_scaling=intercept_scaling, class_weight=class_weight, random_state=random_state,
            solver=solver, max_iter=max_iter, multi_class=multi_class, verbose=verbose,
            warm_start=warm_start, n_jobs=n_jobs, l1_ratio=l1_ratio))
        type(self).__name__ = "GLMClassifier"

    def set_params(self, **params):
        return self._set_translating(params)

    def _translate_strengths(self):
        l1, l2 = self.l1_regularization, self.l2_regularization
        if _is_zero(l1) and _is_zero(l2):
            self.penalty = "none" if _is_sklearn_lt_1_2 else None
            self.solver = "lbfgs"
        elif _is_zero(l2):
            self.penalty = "l1"
            self.C = 1 / l1
            self.solver = "liblinear"
        elif _is_zero(l1):
            self.penalty = "l2"
            self.C = 1 / l2
            self.solver = "lbfgs"
        else:
            weight = l1 / (l1 + l2)
            alpha = l1 / weight
            self.penalty = "elasticnet"
            self.C = 1 / alpha
            self.l1_ratio = weight
            self.solver = "saga"

    def _sklearn_model(self):
        """A LogisticRegression with the engine's settings, spelt the way the installed version takes them."""
        params = {name: getattr(self, name) for name in self._MODEL_PARAMS}
        if _PENALTY_DEPRECATED:
            penalty = params.pop("penalty")
            if penalty is None or penalty == "none":
                params["C"], params["l1_ratio"] = np.inf, 0.0
            elif penalty == "l1":
                params["l1_ratio"] = 1.0
            elif penalty == "l2":
                params["l1_ratio"] = 0.0
            if params["n_jobs"] is None:
                params.pop("n_jobs")
        if isinstance(params["class_weight"], dict):
            # The model is fitted on the 0/1 codes of the labels the weights name.
            codes = {label: float(code) for code, label in enumerate(self.classes_)}
            params["class_weight"] = {codes[label]: weight for label, weight in params["class_weight"].items()
                                      if label in codes}
        return LogisticRegression(**{name: value for name, value in params.items() if name in _LOGISTIC_ACCEPTED})

    def _fit_linear_model(self, processed, y, sample_weight):
        model = self._sklearn_model()
        if self.warm_start and getattr(self, "coef_", None) is not None \
                and np.size(self.coef_) == processed.shape[1]:
            model.coef_ = np.reshape(np.array(self.coef_, dtype=float), (1, -1))
            model.intercept_ = np.array(self.intercept_, dtype=float)
        model.fit(processed, y, sample_weight)
        self.coef_ = model.coef_
        self.intercept_ = model.intercept_
        self.n_iter_ = model.n_iter_

    @follows_thread_policy
    def decision_function(self, X):
        if not hasattr(self, "coef_"):
            raise NotFittedError("The Model Has Not Being fitted.")
        return self._linear_output(X)

    @follows_thread_policy
    def predict_proba(self, X):
        # The parent checks the fitted state and turns this class's own
        # decision function into the two probabilities.
        proba = super().predict_proba(X)
        return np.clip(proba, 1e-07, 1 - 1e-07)

    def __sklearn_tags__(self):
        # Binary classification only: the validation refuses a third label.
        return with_kind(super().__sklearn_tags__(), "classifier", binary_only=True)


# Each engine takes its scikit-learn model's parameter ranges, and the two strengths.
# The engines hand the library the inverse of a strength (LogisticRegression's C)
# or the sum of both: a strength past 1e300 would make it 0 or infinite, and
# shrinks every coefficient to zero long before; a positive one below 1e-300
# would make it infinite, and is no penalty long before.
LARGEST_STRENGTH = 1e300
_STRENGTH = ZeroOrAtLeast(Real, 0, LARGEST_STRENGTH, closed="both", smallest=1 / LARGEST_STRENGTH)
_STRENGTHS = {"l1_regularization": [_STRENGTH], "l2_regularization": [_STRENGTH]}
for _engine, _parent in ((KvElasticNet, ElasticNet), (KvLinearRegression, LinearRegression), (KvLasso, Lasso),
                         (KvRidge, Ridge), (KvLogisticRegression, LogisticRegression)):
    _engine.__doc__ = _parent.__doc__
    _engine._parameter_constraints = {**_parent._parameter_constraints, **_STRENGTHS}
del _engine, _parent
# A scikit-learn that no longer takes ``multi_class`` leaves it unchecked: the
# engine keeps it as it was documented, with the options it had.
KvLogisticRegression._parameter_constraints.setdefault(
    "multi_class", [StrOptions({"auto", "ovr", "multinomial"})])
# The engine picks the solver from the strengths (lbfgs, liblinear for L1 alone,
# saga), and none of them solves the dual problem of those penalties.
KvLogisticRegression._parameter_constraints["dual"] = [Options(bool, {False})]
