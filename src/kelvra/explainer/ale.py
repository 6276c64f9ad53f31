"""Accumulated local effects explainer: ``ALE``, its score adapter ``ALE_Model_Wrapper`` and its plot.

``ALE`` keeps a sample of the fitted rows, hands it to
:func:`kelvra.explainer.PyALE.effects` (bound here at import, so that it can be
replaced in one place; the arrays :func:`kelvra.explainer.PyALE.ale` tabulates)
with the model's score, and turns the effects into the "ale" record:
"feature0", "feature1", "outputs", "grid_values", "type".
"""

import numpy as np

from ..utils.figures import new_figure, rectangle_limits, show_figure
from .PyALE import effects
from ..utils import TestDataResult
from ..exceptions import KelvraWarning, KelvraInfo, KelvraError
from ..plots import scale_plot_ticks, PlotHeatmap
from ._grid import sample_rows
from ._response import (GRID_LIMIT, check_positive_int, checked_list, classifier_score, feature_position,
                        is_regressor_like, matrix_and_names)

# The sum of absolute pair effects at or below which a surface counts as zero.
_ZERO_SURFACE = 1e-5


def _identity(values):
    return values


class ALE_Model_Wrapper:
    """A classifier seen as one score per row, chosen by ``response_method``."""

    def __init__(self, estimator, response_method="auto"):
        self.estimator = estimator
        self.response_method = response_method

    def predict(self, X):
        """The class-1 probability ("auto" when available, "predict_proba") or the decision function."""
        return classifier_score(self.estimator, X, self.response_method)


class ALE:
    """Accumulated local effects of one feature or of a pair of features.

    Attributes
    ----------
    estimator : the fitted model to explain
    feature_names : feature names in column order (filled by ``fit`` when None)
    feature_types : "numerical" or "categorical" per feature (filled by ``fit`` when None)
    grid : grid size of a numerical feature and of both features of a pair (at most 10,000)
    sample_size : the most rows ``fit`` keeps
    """

    def __init__(self, estimator, feature_names=None, feature_types=None, grid=20, sample_size=2000,
                 response_method="auto"):
        self.estimator = estimator
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.grid = grid
        self.sample_size = sample_size
        self.response_method = response_method
        self.x = None
        # Feature position -> a value no row holds as such (see PyALE's quantile_edges); set by the caller.
        self.grid_left_out = {}

    def fit(self, x):
        """Keep at most ``sample_size`` rows of ``x`` and fill missing names and types; returns self."""
        sample_size = check_positive_int(self.sample_size, "sample_size")
        check_positive_int(self.grid, "grid", GRID_LIMIT)
        types = checked_list(self.feature_types, "feature_types", "feature types, one per column")
        x, names = matrix_and_names(x, self.feature_names)
        if types is not None and len(types) != x.shape[1]:
            raise KelvraError(f"feature_types should have {x.shape[1]} entries, one per column.")
        # The rows the dependence explainers draw: those that reseeding numpy's global
        # generator with 0 would, the global state left alone.
        x = sample_rows(x, sample_size)
        self.x = x
        if self.feature_names is None:
            self.feature_names = np.array(names)
        if self.feature_types is None:
            self.feature_types = np.array(["numerical"] * len(self.feature_names))
        return self

    def _score_model(self):
        # Read as the other explainers read it: scikit-learn's own check raises on a model without its tags (one
        # declaring itself a regressor by the older ``_estimator_type``).
        if is_regressor_like(self.estimator):
            return self.estimator
        return ALE_Model_Wrapper(estimator=self.estimator, response_method=self.response_method)

    def explain(self, feature_name0, feature_name1=None):
        """The "ale" record of one feature, or of the pair when ``feature_name1`` is given."""
        if self.x is None:
            raise KelvraError("Call fit before explain.")
        position0 = feature_position(self.feature_names, feature_name0)
        model = self._score_model()
        # The kept rows as they are: every row of a large sample is read in place.
        matrix = np.ascontiguousarray(self.x, dtype=float)

        if feature_name1 is None:
            feature_type = "categorical" if self.feature_types[position0] == "categorical" else "numerical"
            if feature_type == "categorical":
                grid_size = len(np.unique(self.x[:, position0]))
            else:
                grid_size = self.grid
            if grid_size == 1:
                raise KelvraWarning("ALE does not support categorical features with only one unique value.")
            categorical = [k for k, kind in enumerate(self.feature_types) if kind == "categorical"]
            grid, eff, _ = effects(matrix, [position0], model, feature_type=feature_type, grid_size=grid_size,
                                   encode_fun=_identity, categorical=categorical, left_out=self.grid_left_out)
            value = {
                "feature0": feature_name0,
                "feature1": None,
                "outputs": np.asarray(eff, dtype=float),
                "grid_values": [np.asarray(grid, dtype=float)],
                "type": feature_type,
            }
            return TestDataResult(key="ale", value=value)

        position1 = feature_position(self.feature_names, feature_name1)
        if feature_name0 == feature_name1:
            raise KelvraError("Two feature names should be different.")
        if (self.feature_types[position0] == "categorical") or (self.feature_types[position1] == "categorical"):
            raise KelvraWarning("The ALE-2D heatmap does not support categorical features.")
        # The first feature's edges along the first axis of the surface.
        rows, columns, matrix = effects(matrix, [position0, position1], model, grid_size=self.grid,
                                        left_out=self.grid_left_out)
        matrix = np.asarray(matrix, dtype=float)
        score = np.round(matrix, 6)
        if np.sum(score == 0) == score.size:
            score = matrix
        if np.sum(np.abs(score)) <= _ZERO_SURFACE:
            raise KelvraInfo("ALE-2D heatmap(centered) is zero or nearly zero.")
        value = {
            "feature0": feature_name0,
            "feature1": feature_name1,
            "outputs": score,
            "grid_values": [np.round(np.asarray(rows, dtype=float), 4), np.round(np.asarray(columns, dtype=float), 4)],
            # The edges as the sample holds them: values of the columns, which the rounded grid may not be.
            "edges": [np.asarray(rows, dtype=float), np.asarray(columns, dtype=float)],
            "type": "pariwise",
        }
        return TestDataResult(key="ale", value=value)

    @staticmethod
    def plot_ale(explain_result, sliced_line=False, scaler=None, figsize=(8, 6)):
        """A line (bars for a categorical feature) for one feature; a heat map or sliced lines for a pair."""
        value = explain_result.value
        if value["feature1"] is None:
            fig, ax = new_figure(figsize, ticks_when_needed=True)
            if value["type"] == "categorical":
                with rectangle_limits(ax):
                    ax.bar(value["grid_values"][0], value["outputs"])
            else:
                ax.plot(value["grid_values"][0], value["outputs"])
            ax.set_title("Accumulated Local Effects", fontsize=15)
            ax.set_xlabel(value["feature0"], fontsize=12)
            if scaler is not None:
                scale_plot_ticks(ax=ax, feature=value["feature0"], scaler=scaler, axis=0)
            fig.set_layout_engine("tight")
            show_figure(fig)
            return fig

        grid0, grid1 = value["grid_values"][0], value["grid_values"][1]
        extent = [np.min(grid0, axis=0), np.max(grid0, axis=0), np.min(grid1, axis=0), np.max(grid1, axis=0)]
        heat_plot = PlotHeatmap(feature_name0=value["feature0"], feature_name1=value["feature1"],
                                sliced_line=sliced_line)
        fig = heat_plot.plot_interpret(mat_value=value["outputs"], extent=extent, X=grid0, Y=grid1,
                                       importance=None, figsize=figsize,
                                       title="Accumulated Local Effects (centered)", scaler=scaler)
        return fig
