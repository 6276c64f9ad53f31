"""Spline additive models over pygam.

One function per feature: a penalised spline (pygam ``s``) for a numerical
feature, a factor term (pygam ``f``) for a categorical one. The factor terms
read each category as its position among the training categories, and a
category unseen in training as the first of them. ``LinearGAM`` fits
the regressor and ``LogisticGAM`` the classifier; the estimator keeps the
fitted engine in ``__model__`` and puts the scikit-learn protocol around it.
"""

import sys
from numbers import Integral, Real

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.utils._param_validation import InvalidParameterError
from sklearn.metrics import accuracy_score, r2_score

from ._hyper_params import (NATIVE_COUNT_FROM_0, NATIVE_COUNT_FROM_1, Interval, OneValueList, check_hyper_parameters,
                            refuse_beyond_memory)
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
from .interpreter import FANOVAInterpreter
from ..threads import follows_thread_policy
from ..exceptions import KelvraError
from ..utils.progress import Progress
from ..utils.thread_output import printed_here
from ..utils.validation import shown_value

_GAM_WEIGHTS = WeightRules(
    error=ValueError,
    shape_message="sample_weight shape does not match the input shape.",
    flatten_first=True,
    refuse_no_positive=True,
)

_TERM_TYPES = ("numerical", "categorical")

# What pygam prints when a fit reaches its iteration limit.
_UNCONVERGED = "did not converge"

_SMOOTHING = Interval(Real, 0, 1e12, closed="both")
_CONSTRAINTS = {
    "spline_order": [NATIVE_COUNT_FROM_0],
    "n_splines": [NATIVE_COUNT_FROM_1],
    # pygam loses a stronger penalty to rounding: its factorisation fails from about 1e15.
    "lam": [_SMOOTHING, OneValueList(_SMOOTHING)],
    "max_iter": [NATIVE_COUNT_FROM_1],
}


def _p_value_or_missing(engine):
    """The engine's p-value of one term, NaN where the SVD it is computed by fails.

    pygam computes its terms' p-values after the fit (each term's coefficient
    covariance through scipy's pinv), and an SVD that LAPACK does not converge
    there (met on a factor term of a few hundred levels, with the BLAS on one
    thread) ended the whole fit, its coefficients found. This model reads no
    p-value: it is the same model as where that SVD converges.
    """
    compute = engine._compute_p_value

    def p_value(term_i):
        try:
            return compute(term_i)
        except np.linalg.LinAlgError:
            return np.nan

    return p_value


def _fit_bytes(n_rows, n_coefficients):
    """Memory of one fitting iteration of the engine, a low estimate.

    pygam holds the rows x coefficients model matrix several times over
    (weighted, densified, its QR factor) and about a dozen square matrices of
    the coefficients (penalties, their factor, the decomposition of the
    stacked factors and its products): measured 12 to 13 squares at 1,600 and
    4,000 coefficients, 5 to 8 model matrices at 3,000 and 20,000 rows.
    """
    n_rows, n_coefficients = int(n_rows), int(n_coefficients)
    return 8 * (5 * n_rows * n_coefficients + 11 * n_coefficients ** 2)


def _iteration_steps_class():
    """The progress callback's class, a pygam ``CallBack``: made with the first fit that may need it."""
    from pygam.callbacks import CallBack

    class _IterationSteps(CallBack):
        """Steps a progress bar at the end of each of the engine's fitting iterations.

        pygam factorises the whole penalised model matrix (rows by coefficients)
        at every iteration, then decomposes the stacked factors (rows plus
        coefficients by coefficients): a cost of about (rows + coefficients) x
        coefficients² of its own. A few seconds at 2,000 rows and 100 features of
        20 splines, minutes at 300; 6 s at 300 rows and 4 features of 400
        splines, 96 s at 1,000 splines; a logistic fit may repeat it up to
        ``max_iter`` times. Only such fits show the bar.
        """

        LONG_FIT_WORK = 1e10

        def __init__(self, progress):
            super().__init__(name="progress")
            self.progress = progress

        @classmethod
        def for_long_fit(cls, n_rows, n_coefficients, max_iter, iterations):
            """A callback with its bar when ``iterations`` (expected) factorisations make a long fit, else None."""
            if (n_rows + float(n_coefficients)) * float(n_coefficients) ** 2 * iterations < cls.LONG_FIT_WORK:
                return None
            return cls(Progress(int(max_iter), "GAM fit"))

        def on_loop_end(self, gam):
            self.progress.step()

        def detach(self, engine):
            """Close the bar and take the callback off the engine, which is kept (and copied) without it."""
            self.progress.close()
            engine.callbacks = [callback for callback in engine.callbacks if callback is not self]
            getattr(engine, "logs_", {}).pop(str(self), None)

    _IterationSteps.__qualname__ = "_IterationSteps"
    return _IterationSteps


def __getattr__(name):
    # pygam loads with the first GAM fit; the callback class is made then, once.
    if name == "_IterationSteps":
        value = globals()[name] = _iteration_steps_class()
        return value
    if name in ("LinearGAM", "LogisticGAM"):
        import pygam

        value = globals()[name] = getattr(pygam, name)
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def _training_categories(X, names, types):
    """Layout of the categories that each categorical feature holds in the training rows."""
    columns = [j for j, ftype in enumerate(types) if ftype == "categorical"]
    return CategoryLayout.from_levels([names[j] for j in columns], columns,
                                      [np.unique(X[:, j]) for j in columns])


def _without_flat(X, flat):
    """X with the columns ``flat`` (features of one value in training) set to zero, in a copy."""
    if not flat:
        return X
    X = np.array(X, dtype=float)
    X[:, list(flat)] = 0.0
    return X


def _whole(value):
    return isinstance(value, Integral) and not isinstance(value, (bool, np.bool_))


def _check_splines_above_order(model):
    """Refuse fewer splines than the order needs, with the one range they take (pygam needs more)."""
    order, splines = model.spline_order, model.n_splines
    if _whole(order) and order >= 0 and _whole(splines) and splines <= order:
        raise InvalidParameterError(
            f"The 'n_splines' parameter of {type(model).__name__} must be an int in the range "
            f"[{order + 1}, 2147483647] (more than spline_order, {order}). Got {splines} instead.")


class GAMBase(BaseEstimator):

    def __sklearn_tags__(self):
        # The kind is known only once fit has set it: before, an estimator is
        # neither regressor nor classifier to scikit-learn.
        kind = getattr(self, "_estimator_type", None)
        tags = with_kind(super().__sklearn_tags__(), kind, binary_only=kind == "classifier")
        tags.target_tags.single_output = True
        return tags

    def __sklearn_is_fitted__(self):
        return bool(getattr(self, "is_fitted_", False))

    def _fit(self, X, y, sample_weight, engine_class):
        from pygam import f, l, s
        from pygam.terms import TermList
        from pygam.utils import OptimizationError

        _check_splines_above_order(self)
        check_hyper_parameters(self, _CONSTRAINTS)
        # A whole-number strength reaches pygam as a float, which it reads at any size.
        lam = float(self.lam) if isinstance(self.lam, Real) else self.lam
        engine = engine_class(spline_order=self.spline_order, n_splines=self.n_splines, lam=lam,
                              max_iter=self.max_iter)
        snapshot = kept_on_failure(self)
        X, y, sample_weight = self._validate_input(X, y, sample_weight)
        # The engine replaces the earlier one only once it is fitted: a failed
        # fit leaves an earlier model usable and its state whole.
        try:
            self.feature_names_, self.feature_types_ = settle_names_and_types(
                self.feature_names, self.feature_types, self.n_features_in_, refuse_duplicates=False,
                columns=fitted_column_names(self))
            layout = _training_categories(X, self.feature_names_, self.feature_types_)
            # Estimated before anything is built: on thousands of features the terms alone took a while.
            refuse_beyond_memory(self, _fit_bytes(X.shape[0], self._coefficient_count(layout)),
                                 f"n_splines={self.n_splines} on {X.shape[0]} rows")
            # A number feature of one value in training has no shape to learn: its splines would each be a
            # copy of the intercept, and from three such features on pygam's solver lost the fit (another
            # model, or none converging). It takes a linear term on a column of zeros, which adds nothing.
            flat = tuple(i for i, ftype in enumerate(self.feature_types_)
                         if ftype == "numerical" and X.shape[0] and np.all(X[:, i] == X[0, i]))
            # One list of all terms: adding them one at a time rebuilds the list at every step.
            terms = TermList(*[f(i) if ftype == "categorical" else l(i, lam=lam) if i in flat else
                               s(i, n_splines=self.n_splines, spline_order=self.spline_order, lam=lam)
                               for i, ftype in enumerate(self.feature_types_) if ftype in ("categorical", "numerical")])
            # The identity link converges in two iterations; the logistic one may take them all.
            iterations = 2 if engine_class is sys.modules[__name__].LinearGAM else self.max_iter
            _IterationSteps = sys.modules[__name__]._IterationSteps  # the module's class, made with the first fit
            steps = _IterationSteps.for_long_fit(X.shape[0], self._coefficient_count(layout), self.max_iter,
                                                 iterations)
            # pygam's own callbacks, and a progress bar for a long fit.
            shown = {"callbacks": ["deviance", "diffs", steps]} if steps else {}
            engine.__init__(terms=terms, max_iter=self.max_iter, **shown)
            # Left on the engine, these would override the settings of every
            # term, the factor terms included.
            for attr in ("spline_order", "n_splines", "lam"):
                try:
                    delattr(engine, attr)
                except Exception:
                    pass
            try:
                # pygam prints "did not converge" on the notebook's output: the model says it in a note. Only
                # this thread's text is taken (a fit in another thread prints, and is taken, on its own).
                # pygam adds a tiny ridge to every coefficient, the intercept's too, which shrinks an
                # intercept in proportion to it: a regression target near 1e9 lost 0.6 of its predictions.
                # The linear fit reads the target less its median, which goes back into the intercept.
                centre = (float(np.median(y)) if engine_class is sys.modules[__name__].LinearGAM and len(y)
                          else 0.0)
                if hasattr(engine, "_compute_p_value"):
                    engine._compute_p_value = _p_value_or_missing(engine)
                with printed_here() as printed:
                    engine.fit(_without_flat(layout.as_reference(X, positions=True), flat),
                               y - centre if centre else y, sample_weight)
                if centre:
                    engine.coef_[-1] += centre
                other = printed.getvalue().replace(_UNCONVERGED, "").strip()
                if other:
                    print(other)
            except OptimizationError:
                # Too weak a penalty lets a logistic fit chase classes it separates until every weight is 0.
                raise KelvraError(f"The GAM fit diverged with lam={shown_value(self.lam)}: the data leave the "
                                  "splines unbounded at this smoothing; use a larger lam.") from None
            finally:
                engine.__dict__.pop("_compute_p_value", None)  # the class's own again: the model pickles
                if steps:
                    steps.detach(engine)
            self.category_layout_ = layout
            self.flat_features_ = flat
            self.training_note_ = (None if _UNCONVERGED not in printed.getvalue() else
                                   f"The GAM fit stopped at max_iter={self.max_iter} iterations before it "
                                   "converged: a larger max_iter or a larger lam (smoother splines) may let it "
                                   "converge.")
            self.__model__ = engine
            self.is_fitted_ = True
            self.n_iter_ = engine.max_iter
        except BaseException:
            restore(self, snapshot)
            raise
        return self

    def _coefficient_count(self, layout):
        """Coefficients of the engine: the splines of each numerical feature, the levels of each factor."""
        splines = sum(int(self.n_splines) for ftype in self.feature_types_ if ftype == "numerical")
        return splines + int(layout.categories.size) + 1

    def _model_input(self, X):
        """Checked prediction input with the engine's category codes; unseen categories read as the first."""
        X = checked_prediction_input(self, X)
        return self._engine_input(X)

    def _engine_input(self, X):
        """X as the engine reads it: category codes as positions, the features flat in training as zeros."""
        return _without_flat(self.category_layout_.as_reference(X, positions=True), getattr(self, "flat_features_", ()))

    def unseen_categories(self, X):
        """{feature name: codes} of the categories in X that training never saw (read as the first category)."""
        X = checked_prediction_input(self, X)
        return self.category_layout_.unseen(X)

    def _term_of_feature(self, i):
        """Engine term number of feature i, or None for a feature whose type gave it no term."""
        types = self.feature_types_
        if types[i] not in _TERM_TYPES:
            return None
        return sum(1 for ftype in types[:i] if ftype in _TERM_TYPES)

    def partial_dependence(self, fidx, X):
        """Partial dependence of given effect index.

        The contribution of the feature fidx[0] to the engine's linear
        predictor (log-odds for the classifier), without the intercept. A
        feature whose type gave it no term contributes nothing: zeros.
        """
        term = self._term_of_feature(fidx[0])
        if term is None:
            return np.zeros(np.shape(X)[0])
        return self.__model__.partial_dependence(term, self._engine_input(X))

    def parse_model(self):
        """Interpret the model using functional ANOVA."""
        self.effects_ = {"1D": {}}
        self.intercept_ = self.__model__.coef_[-1]
        for i in range(self.n_features_in_):
            self.effects_["1D"][self.feature_names_[i]] = {"fidx": (i,), "type": self.feature_types_[i]}
        return FANOVAInterpreter(self)


class GAMRegressor(GAMBase):
    """A wrapper of generalized additive model regressor in pygam.

    Parameters
    ----------
    feature_names : list of str or None, default=None
        The list of feature names.
    feature_types : list of str or None, default=None
        The list of feature types. Available types include "numerical" and "categorical".
    spline_order : int, default=3
        Order of spline to use for the feature function. Must be non-negative.
    n_splines : int, default=20
        Number of splines to use for the feature function. Must be non-negative.
        The fit's memory grows with the square of the coefficients (n_splines
        per numerical feature) and its time with their cube: on 300 rows of 4
        features, 6 s and 0.3 GB at 400 splines, 96 s and 1.6 GB at 1,000 (a
        progress bar shows). A count the memory cannot hold is refused before
        the fit, with the estimate.
    lam : float or iterable of floats, default=0.6
        Strength of smoothing penalty. Must be a positive float. Larger values enforce stronger smoothing.
        If single value is passed, it will be repeated for every penalty.
        If iterable is passed, the length of lam must be equal to the length of penalties.
    max_iter : int, default=100
        Maximum number of iterations allowed for the solver to converge.

    Attributes
    ----------
    feature_names_ : list of str
        The feature name list of all input features.
    feature_types_ : list of str
        The feature type list of all input features.
    """

    def __init__(self, feature_names=None, feature_types=None, spline_order=3, n_splines=20, lam=0.6,
                 max_iter=100):
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.spline_order = spline_order
        self.n_splines = n_splines
        self.lam = lam
        self.max_iter = max_iter

    def _validate_input(self, x, y, sample_weight):
        """Internal function for validating the inputs of the fit function.

        Samples with zero sample_weight are removed.
        Sample_weight would be normalized, such that the sum equals sample size.
        Will raise an error if only one sample is given.
        """
        return validate_training_input(self, x, y, sample_weight, classifier=False, rules=_GAM_WEIGHTS)

    @follows_thread_policy
    def fit(self, X, y, sample_weight=None):
        """Fit the gam model

        Parameters
        ----------
        X : np.ndarray of shape (n_samples, n_features)
            Data features.
        y : np.ndarray of shape (n_samples, )
            Target response.
        sample_weight : np.ndarray of shape (n_samples, )
            Sample weight.
        """
        self._estimator_type = "regressor"
        # Read through the module: pygam loads with the first fit.
        return self._fit(X, y, sample_weight, sys.modules[__name__].LinearGAM)

    @follows_thread_policy
    def predict(self, X):
        """Returns numpy array of raw predicted value."""
        X = self._model_input(X)
        return np.ravel(self.__model__.predict(X))

    def score(self, X, y, sample_weight=None):
        """Returns R2 metric for the given data."""
        return r2_score(y, self.predict(X), sample_weight=sample_weight)


class GAMClassifier(ThresholdLabels, GAMBase):
    """A wrapper of generalized additive model classifier in pygam.

    Parameters
    ----------
    feature_names : list of str or None, default=None
        The list of feature names.
    feature_types : list of str or None, default=None
        The list of feature types. Available types include "numerical" and "categorical".
    spline_order : int, default=3
        Order of spline to use for the feature function. Must be non-negative.
    n_splines : int, default=20
        Number of splines to use for the feature function. Must be non-negative.
        The fit's memory grows with the square of the coefficients (n_splines
        per numerical feature) and its time with their cube: on 300 rows of 4
        features, 6 s and 0.3 GB at 400 splines, 96 s and 1.6 GB at 1,000 (a
        progress bar shows). A count the memory cannot hold is refused before
        the fit, with the estimate.
    lam : float or iterable of floats, default=0.6
        Strength of smoothing penalty. Must be a positive float. Larger values enforce stronger smoothing.
        If single value is passed, it will be repeated for every penalty.
        If iterable is passed, the length of lam must be equal to the length of penalties.
    max_iter : int, default=100
        Maximum number of iterations allowed for the solver to converge.

    Attributes
    ----------
    feature_names_ : list of str
        The feature name list of all input features.
    feature_types_ : list of str
        The feature type list of all input features.
    """

    def __init__(self, feature_names=None, feature_types=None, spline_order=3, n_splines=20, lam=0.6,
                 max_iter=100):
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.spline_order = spline_order
        self.n_splines = n_splines
        self.lam = lam
        self.max_iter = max_iter

    def _more_tags(self):
        return {"binary_only": True,
                "_xfail_checks": {"check_sample_weights_invariance":
                                  ("zero sample_weight is not equivalent to removing samples",)}}

    def __sklearn_tags__(self):
        # scikit-learn no longer reads _more_tags; "binary_only" is said here
        # (through the classifier tags, once fit has set the kind).
        return super().__sklearn_tags__()

    def _validate_input(self, x, y, sample_weight):
        """Internal function for validating the inputs of the fit function.

        Samples with zero sample_weight are removed.
        Sample_weight would be normalized, such that the sum equals sample size.
        Will raise an error if only one sample is given.
        The target label would be encoded as 0 and 1.
        """
        return validate_training_input(self, x, y, sample_weight, classifier=True, rules=_GAM_WEIGHTS)

    @follows_thread_policy
    def fit(self, X, y, sample_weight=None):
        """Fit the gam model

        Parameters
        ----------
        X : np.ndarray of shape (n_samples, n_features)
            Data features.
        y : np.ndarray of shape (n_samples, )
            Target response.
        sample_weight : np.ndarray of shape (n_samples, )
            Sample weight.
        """
        self._estimator_type = "classifier"
        # Read through the module: pygam loads with the first fit.
        return self._fit(X, y, sample_weight, sys.modules[__name__].LogisticGAM)

    @follows_thread_policy
    def decision_function(self, X):
        """Returns numpy array of raw predicted value before softmax."""
        p = np.clip(self.predict_proba(X)[:, 1], 1e-07, 1 - 1e-07)
        return np.log(p / (1 - p))

    @follows_thread_policy
    def predict_proba(self, X):
        """Predict probability function."""
        X = self._model_input(X)
        p = np.array(np.ravel(self.__model__.predict_proba(X)), dtype=float)
        missing = np.isnan(p)
        if missing.any():
            # The engine's logistic, exp(lp) / (exp(lp) + 1), is inf / inf past lp = 709 (a row far outside
            # the training range, where the splines extrapolate): there it is the logistic of the linear
            # predictor, 1.
            from scipy.special import expit

            p[missing] = expit(np.ravel(self.__model__._linear_predictor(X))[missing])
        p = np.reshape(p, (-1, 1))
        return np.hstack([1 - p, p])

    def score(self, X, y, sample_weight=None):
        """Returns accuracy metric for the given data."""
        return accuracy_score(y, self.predict(X), sample_weight=sample_weight)
