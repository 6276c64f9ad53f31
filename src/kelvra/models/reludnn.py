"""ReLU networks read as exact local linear models.

``ReluDNNRegressor`` and ``ReluDNNClassifier`` train scikit-learn's multi-layer
perceptron with ReLU hidden layers. Every activation pattern of the hidden
units defines a region of the input space on which the network's raw output
(the prediction of the regressor, the log-odds of the classifier) is one
affine map: a local linear model (LLM). :class:`LLMInterpreter` finds the
regions of a side's rows with the native engine and serves the LLM views.

Keywords of the configuration with a scikit-learn counterpart:
``hidden_layer_sizes``; ``learning_rate`` (``learning_rate_init``);
``batch_size`` (at most the row count); ``max_epochs`` (``max_iter``);
``val_ratio`` (``validation_fraction``, with early stopping when it is
positive); ``n_epoch_no_change`` (``n_iter_no_change``); ``random_state``.
``l1_reg``, ``dropout_prob``, ``iht``, ``phase_epochs``, ``threshold``,
``device`` and ``verbose`` have none: they are stored and ignored. The
network trains on standardised inputs (the scaling is folded into its first
layer afterwards), and the regressor on the standardised target (the scaling
folded into its output layer, so it predicts in the target's units); the
classifier's early stopping watches the validation log-loss.

A feature typed "categorical" is nominal: the network reads it as a one-hot
block (the first, reference category an all-zero column, as in the GLM), and a
category unseen in training reads as the reference. The local linear models
are still reported per original feature: a nominal feature's contribution in a
row is the weight of the row's own category, and its entry in an LLM's
coefficients the sum of its block's weights.
"""

from numbers import Integral

import numpy as np
import pandas as pd
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.neural_network import MLPClassifier, MLPRegressor
from sklearn.utils._param_validation import InvalidParameterError
from sklearn.utils.validation import check_is_fitted

from ..utils.figures import new_figure, show_figure
from .._core import glm as _design
from .._core import relu as _engine
from ..exceptions import KelvraError
from ..threads import follows_thread_policy
from ..utils.results import TestDataResult
from ..utils.validation import shown_value
from . import _interpret_plots as draw
from ._fit_checks import binary_only, checked_fit_input, checked_predict_input
from ._hyper_params import (BOOLEAN, COUNT_FROM_1, EntryList, NON_NEGATIVE, POSITIVE, SEED, SHARE, UNIT_CLOSED,
                            check_hyper_parameters, refuse_beyond_memory)
from ._protocol import fitted_column_names, keeps_earlier_fit, settle_names_and_types
from ._unseen import CategoryLayout
from .interpreter import (_constant_columns, _first, _one_row, _ranked, _row_weights, _shares, _weighted_means,
                          _weighted_variance, prediction_scale)


_CONSTRAINTS = {
    "hidden_layer_sizes": [EntryList("a list of layer sizes")],
    "max_epochs": [COUNT_FROM_1],
    "learning_rate": [POSITIVE],
    "batch_size": [COUNT_FROM_1],
    "l1_reg": [NON_NEGATIVE],
    "dropout_prob": [UNIT_CLOSED],  # stored and ignored: any share will do
    "val_ratio": [SHARE, None],
    "iht": BOOLEAN,
    "phase_epochs": [COUNT_FROM_1],
    "threshold": [NON_NEGATIVE],
    "n_epoch_no_change": [COUNT_FROM_1],
    "random_state": SEED,
}


def _check_settings(estimator, n_inputs, n_rows, least_class=None):
    """Refuse settings that cannot train, or a network whose training cannot fit in memory.

    ``least_class``: a classifier's rows of its rarest class (None for a regressor).
    """
    check_hyper_parameters(estimator, _CONSTRAINTS)
    sizes = list(estimator.hidden_layer_sizes)
    if not sizes or not all(isinstance(size, Integral) and not isinstance(size, bool) and size >= 1
                            for size in sizes):
        raise InvalidParameterError("The 'hidden_layer_sizes' parameter of "
                         f"{type(estimator).__name__} must hold whole numbers of at least 1 (one per layer). "
                         f"Got {shown_value(estimator.hidden_layer_sizes, literal=True)} instead.")
    _check_validation_rows(estimator, n_rows, least_class)
    # The weights with their gradients and the optimiser's two moments, and
    # the activations of one batch forward and back.
    widths = [n_inputs] + [int(size) for size in sizes] + [1]
    weights = sum((a + 1) * b for a, b in zip(widths[:-1], widths[1:]))
    batch = min(int(estimator.batch_size), n_rows)
    needed = 8 * (4 * weights + 2 * batch * sum(widths))
    refuse_beyond_memory(estimator, needed, f"hidden_layer_sizes={shown_value(estimator.hidden_layer_sizes, literal=True)}")


def _early_stopping(val_ratio, n_rows, least_class=None):
    """Whether training holds out ``val_ratio`` of the rows to stop early: never on fewer than 20 rows, nor
    for a classifier with a class of one row (the library's split keeps each class's share on both sides and
    needs two rows of every class)."""
    return val_ratio is not None and val_ratio > 0 and n_rows >= 20 and (least_class is None or least_class >= 2)


def _check_validation_rows(estimator, n_rows, least_class=None):
    """Refuse a share that leaves fewer than 2 rows on either side of the validation split (the library's
    split rounds the held-out rows up and needs two of each, one per class for a classifier)."""
    if not _early_stopping(estimator.val_ratio, n_rows, least_class):
        return
    held_out = int(np.ceil(estimator.val_ratio * n_rows))
    if min(held_out, n_rows - held_out) < 2:
        raise InvalidParameterError(
            f"The 'val_ratio' parameter of {type(estimator).__name__} must hold out at least 2 of the {n_rows} "
            f"rows for validation and leave 2 to train on: a float in the range [{2 / n_rows:.3g}, "
            f"{1 - 2 / n_rows:.3g}], or 0 to train without early stopping. "
            f"Got {shown_value(estimator.val_ratio, literal=True)} instead ({held_out} held out).")


class _ReluDNN(BaseEstimator):
    # The keywords without a scikit-learn counterpart (see the module): kept for the configuration's sake.
    stored_only_parameters = frozenset({"l1_reg", "dropout_prob", "iht", "phase_epochs", "threshold", "device",
                                        "verbose"})

    def __init__(self, hidden_layer_sizes=(40, 40), max_epochs=1000, learning_rate=0.001, batch_size=500,
                 l1_reg=1e-5, dropout_prob=0.0, val_ratio=0.2, iht=False, phase_epochs=1, threshold=0.1,
                 device="cpu", verbose=False, n_epoch_no_change=20, feature_names=None, feature_types=None,
                 random_state=0):
        self.hidden_layer_sizes = hidden_layer_sizes
        self.max_epochs = max_epochs
        self.learning_rate = learning_rate
        self.batch_size = batch_size
        self.l1_reg = l1_reg
        self.dropout_prob = dropout_prob
        self.val_ratio = val_ratio
        self.iht = iht
        self.phase_epochs = phase_epochs
        self.threshold = threshold
        self.device = device
        self.verbose = verbose
        self.n_epoch_no_change = n_epoch_no_change
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.random_state = random_state

    def _network(self, n_rows, least_class=None):
        early = _early_stopping(self.val_ratio, n_rows, least_class)
        # scikit-learn warns when a batch is larger than the rows it trains on.
        trained_rows = n_rows - int(np.ceil(self.val_ratio * n_rows)) if early else n_rows
        return self._network_class(
            hidden_layer_sizes=tuple(self.hidden_layer_sizes), activation="relu",
            learning_rate_init=self.learning_rate, batch_size=int(max(1, min(self.batch_size, trained_rows))),
            max_iter=self.max_epochs, early_stopping=early,
            validation_fraction=self.val_ratio if early else 0.1, n_iter_no_change=self.n_epoch_no_change,
            random_state=self.random_state)

    @follows_thread_policy
    @keeps_earlier_fit
    def fit(self, X, y, sample_weight=None):
        """Train the network (sample weights are used where scikit-learn's version takes them).

        The network trains on standardised inputs; the scaling is then folded
        into its first layer, so that it reads the input as given.
        ``collapsed_`` says whether it ended predicting one constant value.
        """
        X, y, sample_weight = checked_fit_input(self, X, y, sample_weight, isinstance(self, ClassifierMixin))
        least_class = int(np.unique(y, return_counts=True)[1].min()) if isinstance(self, ClassifierMixin) else None
        _check_settings(self, X.shape[1], X.shape[0], least_class)
        names, types = settle_names_and_types(self.feature_names, self.feature_types, self.n_features_in_,
                                              refuse_duplicates=False, columns=fitted_column_names(self))
        layout = _input_layout(names, types, X)
        design = layout.design(X)
        # Numbers are standardised; one-hot columns stay 0/1.
        numerical = np.diff(layout.offsets) == 0
        starts = layout.block_starts()[:-1]
        center, scale = np.zeros(design.shape[1]), np.ones(design.shape[1])
        center[starts[numerical]] = design[:, starts[numerical]].mean(axis=0)
        spread = design[:, starts[numerical]].std(axis=0)
        scale[starts[numerical]] = np.where(spread > 0, spread, 1.0)
        network = self._network(len(X), least_class)
        target_scaling = self._target_scaling(y, sample_weight)
        target = y if target_scaling is None else (y - target_scaling[0]) / target_scaling[1]
        network.fit((design - center) / scale, target, sample_weight=sample_weight)
        _fold_input_scaling(network, center, scale)
        if target_scaling is not None:
            _fold_output_scaling(network, *target_scaling)
        # The reference columns are always zero: weights the network never
        # used would read as local weights of categories.
        network.coefs_[0][starts[~numerical]] = 0.0
        self.network_ = network
        self.input_layout_ = layout
        self.feature_names_, self.feature_types_ = names, types
        self.training_note_ = None if least_class is None or least_class >= 2 \
            or not _early_stopping(self.val_ratio, len(X)) else \
            ("The training rows hold a single row of one class: the network trained without early stopping, "
             "as no validation split can hold that class on both of its sides.")
        # The training rows are checked already; checking them again as a table
        # without column names would warn that the model was fitted with names.
        output = self._output_of_design(design)
        self.collapsed_ = bool(np.ptp(output) <= 1e-9 * max(1.0, float(np.abs(output).max())))
        return self

    def __sklearn_is_fitted__(self):
        return hasattr(self, "network_")

    @staticmethod
    def _target_scaling(y, sample_weight):
        """(centre, scale) of the target the network learns, or None to learn it as given (class labels)."""
        return None

    def _design(self, X):
        """The network's input of X: numbers as given, each nominal feature a one-hot block."""
        X = checked_predict_input(self, X)
        return self.input_layout_.design(X)

    def unseen_categories(self, X):
        """{feature name: codes} of the categories in X that training never saw (read as the reference level)."""
        X = checked_predict_input(self, X)
        return self.input_layout_.unseen(X)

    def _raw_output(self, X):
        """The output unit before the output activation: the prediction, or the log-odds."""
        return self._output_of_design(self._design(X))

    def _output_of_design(self, values):
        """The output unit for rows of the network's input (see ``_design``)."""
        layers = list(zip(self.network_.coefs_, self.network_.intercepts_))
        for weights, bias in layers[:-1]:
            values = np.maximum(values @ weights + bias, 0.0)
        return np.ravel(values @ layers[-1][0] + layers[-1][1])

    def parse_model(self):
        """The interpreter object of the fitted network."""
        check_is_fitted(self)
        return LLMInterpreter(self)


def _input_layout(names, types, X):
    """Columns and training categories of the features, the nominal ones among them one-hot."""
    levels = [np.unique(X[:, j]) if kind == "categorical" else np.empty(0) for j, kind in enumerate(types)]
    return CategoryLayout.from_levels(names, np.arange(len(names)), levels)


def _fold_input_scaling(network, center, scale):
    """Make a network trained on (X - center) / scale read X itself: the first layer absorbs the scaling."""
    weights = network.coefs_[0] / scale[:, None]
    network.intercepts_[0] = network.intercepts_[0] - center @ weights
    network.coefs_[0] = weights


def _fold_output_scaling(network, center, scale):
    """Make a network trained on (y - center) / scale give y itself: the output layer absorbs the scaling."""
    network.coefs_[-1] = network.coefs_[-1] * scale
    network.intercepts_[-1] = network.intercepts_[-1] * scale + center


class _LogLossStoppedNetwork(MLPClassifier):
    """scikit-learn's classifier network, stopped early on the validation log-loss.

    scikit-learn scores the validation rows by accuracy, which a constant
    prediction of the majority class already maximises on imbalanced data:
    training stopped after the patience epochs with a network worse than the
    base rate.
    """

    def _score(self, X, y, sample_weight=None):
        return -validation_log_loss(y, self._validation_proba(X), self.classes_, sample_weight)

    def _validation_proba(self, X):
        """``predict_proba`` of the validation rows, without checking them again.

        They are rows of the training input the library checked already; its
        check of them after every epoch (as a table that could hold names)
        took longer than the forward pass.  The library scores them without
        it too, by accuracy.
        """
        proba = self._forward_pass_fast(X, check_input=False)
        if self.n_outputs_ == 1:
            proba = proba.ravel()
        return np.vstack([1 - proba, proba]).T if proba.ndim == 1 else proba


def validation_log_loss(y, proba, classes, sample_weight=None):
    """scikit-learn's ``log_loss(y, proba, sample_weight=..., labels=classes)``, to the bit, for labels among
    the sorted ``classes`` that index the columns of ``proba``.

    The network scores its validation rows after every epoch; on a few
    thousand rows the library's checks of its input (the labels binarised
    again, the probabilities checked) took longer than the loss. The loss is
    the library's: each row's probability of its own class clipped to
    [eps, 1 - eps], its logarithm (the one-hot sum adds only zeros to it), and
    the (weighted) mean.
    """
    proba = np.asarray(proba)  # float32 probabilities keep float32's eps, as the library's do
    eps = np.finfo(proba.dtype).eps
    own = proba[np.arange(len(proba)), np.searchsorted(classes, y)]
    return float(np.average(-np.log(np.clip(own, eps, 1 - eps)), weights=sample_weight))


class ReluDNNRegressor(RegressorMixin, _ReluDNN):
    """ReLU network regressor; see the module for its keywords."""

    _network_class = MLPRegressor

    @staticmethod
    def _target_scaling(y, sample_weight):
        """The target's (weighted) mean and standard deviation (1 for a constant target).

        The network starts with weights of unit scale and a learning rate made
        for a target of unit scale: on a target in the thousands it stops long
        before its output reaches the target's level. It learns the
        standardised target; its output layer then gives the target's units.
        """
        center = float(np.average(y, weights=sample_weight))
        spread = float(np.sqrt(np.average((y - center) ** 2, weights=sample_weight)))
        return center, spread if spread > 0 and np.isfinite(spread) else 1.0

    @follows_thread_policy
    def predict(self, X):
        return self._raw_output(X)


class ReluDNNClassifier(ClassifierMixin, _ReluDNN):
    """ReLU network binary classifier; see the module for its keywords."""

    _network_class = _LogLossStoppedNetwork

    def __sklearn_tags__(self):
        return binary_only(super().__sklearn_tags__())

    def decision_function(self, X):
        return self._raw_output(X)

    @follows_thread_policy
    def predict_proba(self, X):
        raw = self._raw_output(X)
        positive = 1.0 / (1.0 + np.exp(-raw))
        return np.column_stack([1.0 - positive, positive])

    def predict(self, X):
        positive = self._raw_output(X) > 0
        return self.classes_[positive.astype(int)]


def local_linear_models(estimator, X):
    """The local linear models of a fitted network on the rows of X, per original feature.

    Returns (region of each row, intercept and weights of each region, rows per
    region, local weight of each row and feature, contribution of each row and
    feature). A numerical feature's weight is its weight in the region and its
    contribution weight times value; a nominal feature's region weight is the
    sum of its one-hot block's weights, its local weight and contribution in a
    row the weight of the row's own category.
    """
    network = estimator.network_
    # The interpreter's rows are the model's own columns; they are checked there.
    layout = estimator.input_layout_
    design = layout.design(np.ascontiguousarray(X, dtype=float))
    region, coefs, counts = _engine.local_linear(design, list(network.coefs_), list(network.intercepts_))
    starts = layout.block_starts()
    ones = np.ones(design.shape[1])
    summed = _design.block_contributions(np.ascontiguousarray(coefs[:, 1:]), ones, starts)
    row_weights = coefs[region, 1:]
    contributions = _design.block_contributions(row_weights * design, ones, starts)
    numerical = np.diff(layout.offsets) == 0
    local_weights = contributions.copy()
    local_weights[:, numerical] = row_weights[:, starts[:-1][numerical]]
    return region, np.column_stack([coefs[:, 0], summed]), counts, local_weights, contributions


class LLMInterpreter:
    """Local linear models of a fitted ReLU network on one data side.

    After ``global_interpret``: ``llm_coefficients_`` (one row per LLM found on
    the side's rows, largest first: intercept then one weight per feature),
    ``llm_counts_``, ``llm_of_row_``, the per-row local weights, feature
    importances (weighted variance shares of w_j(x) x_j), and
    ``active_feature_names_``: the features whose weight is not zero in some
    LLM, most important first.
    """

    def __init__(self, estimator):
        self.estimator = estimator
        self.feature_names_ = list(estimator.feature_names_)

    def global_interpret(self, X, y=None, sample_weight=None):
        X = np.asarray(X, dtype=float)
        if X.ndim != 2 or X.shape[0] == 0:
            raise ValueError("X should be a 2-D array with at least one row.")
        weights = _row_weights(sample_weight, X.shape[0])
        region, coefs, counts, local_weights, contributions = local_linear_models(self.estimator, X)
        order = np.argsort(-counts, kind="stable")
        rank = np.empty_like(order)
        rank[order] = np.arange(len(order))
        self.X_, self.y_, self.sample_weight_ = X, None if y is None else np.ravel(y), weights
        self.llm_of_row_ = rank[region]
        self.llm_coefficients_ = coefs[order]
        self.llm_counts_ = counts[order]
        self.local_weights_ = local_weights
        self.feature_contributions_ = contributions
        # A contribution equal on every weighted row has no variance: its weighted mean may differ from it
        # in the last bit, and that rounding would else be shared out as importance.
        self.feature_importance_ = _shares(_weighted_variance(
            contributions, weights, _constant_columns(contributions, weights)))
        used = (self.llm_coefficients_[:, 1:] != 0).any(axis=0)
        self.active_feature_names_ = [name for name in _ranked(self.feature_names_, self.feature_importance_,
                                                               fallback=True) if used[self.feature_names_.index(name)]]
        return self

    def _require_interpreted(self):
        if not hasattr(self, "llm_coefficients_"):
            raise KelvraError("The interpreter has no data yet: run global_interpret first.")

    def _feature_index(self, name):
        if isinstance(name, str) and name in self.feature_names_:
            return self.feature_names_.index(name)
        raise KelvraError(f"{shown_value(name)} is not a feature of the model.")

    # ------------------------------------------------------------ importance
    def get_fi(self):
        self._require_interpreted()
        return TestDataResult(key="fi", value={"feature_names": list(self.feature_names_),
                                               "importance": self.feature_importance_.copy()})

    def plot_fi(self, result, figsize=None):
        return draw.importance_bars(result.value["feature_names"], result.value["importance"],
                                    "Feature Importance", figsize)

    def get_local_fi(self, X, y=None, centered=False):
        """One sample's LLM: scores w_j x_j, stems min(w, 0) and max(w, 0); intercept + scores = raw output."""
        self._require_interpreted()
        X = _one_row(X, len(self.feature_names_))
        _, coefs, _, local_weights, contributions = local_linear_models(self.estimator, X)
        intercept, weights = float(coefs[0, 0]), local_weights[0]
        scores = contributions[0]
        if centered:
            means = _weighted_means(self.feature_contributions_, self.sample_weight_)
            scores = scores - means
            intercept += float(means.sum())
        value = {"feature_names": list(self.feature_names_), "feature_values": X[0].copy(),
                 "feature_scores": scores, "stem0": np.minimum(weights, 0).reshape(1, -1),
                 "stem1": np.maximum(weights, 0).reshape(1, -1), "intercept": intercept,
                 "predicted": intercept + float(scores.sum()), "prediction_scale": prediction_scale(self.estimator),
                 "actual": _first(y)}
        return TestDataResult(key="local_fi", value=value)

    def plot_local_fi(self, result, scaler=None, figsize=None):
        value = result.value
        labels = [draw.original_labels(name, [x], scaler)[0]
                  for name, x in zip(value["feature_names"], value["feature_values"])]
        return draw.local_stems(value["feature_names"], value["feature_scores"], labels, value["stem0"],
                                value["stem1"], value, figsize)

    # ------------------------------------------------------------ LLM views
    def get_llm_summary(self):
        """One row per LLM, largest first: its count, share of rows and mean response."""
        self._require_interpreted()
        rows = np.arange(len(self.llm_counts_))
        weight = np.bincount(self.llm_of_row_, weights=self.sample_weight_, minlength=len(rows))
        response = np.full(len(rows), np.nan)
        if self.y_ is not None:
            summed = np.bincount(self.llm_of_row_, weights=self.sample_weight_ * self.y_.astype(float),
                                 minlength=len(rows))
            response = np.where(weight > 0, summed / np.where(weight > 0, weight, 1), np.nan)
        table = pd.DataFrame({"LLM": rows, "Count": self.llm_counts_, "Share": self.llm_counts_ / self.llm_counts_.sum(),
                              "Mean Response": response, "Intercept": self.llm_coefficients_[:, 0]})
        return TestDataResult(key="llm_summary", value=table)

    def _coefficient_value(self, key):
        self._require_interpreted()
        return TestDataResult(key=key, value={"all_bias_weight": self.llm_coefficients_.copy(),
                                              "feature_names": list(self.feature_names_),
                                              "counts": self.llm_counts_.copy()})

    def get_llm_violin(self):
        return self._coefficient_value("llm_violin")

    def get_llm_pc(self):
        return self._coefficient_value("llm_pc")

    def plot_llm_violin(self, result, figsize=None):
        """The distribution over the side's rows of each feature's local weight."""
        value = result.value
        per_row = value["all_bias_weight"][self.llm_of_row_, 1:]
        fig, ax = new_figure(draw.figure_size(figsize))
        positions = np.arange(per_row.shape[1])
        # A violin needs spread: a constant column is drawn as a line.
        if len(per_row) > 1 and (np.ptp(per_row, axis=0) > 0).any():
            ax.violinplot([per_row[:, j] for j in positions], positions=positions, orientation="horizontal", showmedians=True)
        ax.scatter(per_row.mean(axis=0), positions, color="black", s=10, zorder=3)
        ax.set_yticks(positions, labels=value["feature_names"])
        ax.axvline(0, color="grey", linewidth=0.8)
        ax.set_title("Local linear weights", fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    def plot_llm_pc(self, result, figsize=None):
        """Parallel coordinates: one line per LLM across the features' weights, thicker for larger LLMs."""
        value = result.value
        weights, counts = value["all_bias_weight"][:, 1:], value["counts"]
        fig, ax = new_figure(draw.figure_size(figsize))
        positions = np.arange(weights.shape[1])
        widths = 0.5 + 3.0 * counts / counts.max()
        for row, width in list(zip(weights, widths))[:50]:
            ax.plot(positions, row, linewidth=width, alpha=0.6)
        ax.set_xticks(positions, labels=value["feature_names"], rotation=30 if len(positions) > 5 else 0)
        ax.axhline(0, color="grey", linewidth=0.8)
        ax.set_ylabel("Weight", fontsize=12)
        ax.set_title("Local linear models", fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    def get_llm_profile(self, feature):
        """Each row's local weight of one feature against the feature's value."""
        self._require_interpreted()
        j = self._feature_index(feature)
        return TestDataResult(key="llm_profile", value={"feature_name": feature, "values": self.X_[:, j].copy(),
                                                         "weights": self.local_weights_[:, j].copy(),
                                                         "llm": self.llm_of_row_.copy()})

    def plot_llm_profile(self, result, scaler=None, figsize=None):
        value = result.value
        return draw.scatter_profile(value["feature_name"], value["values"], value["weights"], scaler,
                                    f"Local weight of {value['feature_name']}", figsize)

    def get_llm_pair(self, feature0, feature1):
        """The local weights of two features, each against its own values."""
        self._require_interpreted()
        j0, j1 = self._feature_index(feature0), self._feature_index(feature1)
        return TestDataResult(key="llm_pair", value={
            "feature_names": [feature0, feature1], "values": self.X_[:, [j0, j1]].copy(),
            "weights": self.local_weights_[:, [j0, j1]].copy(), "llm": self.llm_of_row_.copy()})

    def plot_llm_pair(self, result, scaler=None, figsize=None):
        value = result.value
        fig, axes = new_figure(draw.figure_size(figsize), 1, 2)
        for k, ax in enumerate(axes):
            name = value["feature_names"][k]
            shown = ax.scatter(value["values"][:, k], value["weights"][:, k], c=value["values"][:, 1 - k], s=8)
            ax.axhline(0, color="grey", linewidth=0.8)
            ax.set_xlabel(name, fontsize=12)
            ax.set_ylabel(f"Local weight of {name}", fontsize=12)
            if scaler is not None:
                draw.scale_plot_ticks(ax=ax, feature=name, scaler=scaler, axis=0)
            fig.colorbar(shown, ax=ax, label=value["feature_names"][1 - k])
        fig.suptitle(" and ".join(value["feature_names"]), fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig
