"""Partial dependence, individual conditional expectation and H-statistics.

``PDP`` evaluates the model on a sample of the fitted rows with one or two
features set to each point of their grid. All grid points of a feature (or of
a pair) go to the model together: the native filler stacks one copy of the
sample per grid point and the stack is scored in one call, split only where it
would exceed the explainers' row cap. The individual curves are the
predictions per row, the partial dependence their mean.

``calculate_hstatistics`` measures how much of the joint partial dependence
of two features is not the sum of their own ones (Friedman and Popescu's H²),
for every pair of the features whose partial dependence varies the most.
"""

import itertools

import numpy as np

from ..utils.figures import fixed_ticks, new_figure, rectangle_limits, show_figure
from .. import config
from .._core import explain as _explain
from ..exceptions import KelvraError, KelvraInfo
from ..plots import PlotHeatmap, scale_plot_ticks
from ..utils import TestDataResult
from ..utils.memory import refuse_beyond_memory, within_memory
from ..utils.progress import Progress
from ..utils.row_sources import note_rows
from ..utils.tolerant_order import tolerant_ascending
from ..utils.weight_units import magnitude_exponent
from . import _response
from ._grid import feature_grid, grid_cells, sample_rows
from ._grid_scores import GridScores
from ._response import (
    GRID_LIMIT,
    check_positive_int,
    checked_list,
    feature_position,
    matrix_and_names,
    predict_in_batches,
)

KINDS = ("average", "individual", "both")
# The H-statistic looks at every pair of this many features: those whose own
# partial dependence varies the most. All pairs of p features would cost
# p(p-1)/2 joint dependences.
HSTAT_TOP_FEATURES = 10
# Pairs drawn in the H-statistic chart; more labels would overlap.
HSTAT_SHOWN_PAIRS = 20
# Two spreads or two H² closer than these are one value: their difference is
# the rounding of the model's predictions and of the sums over the sample,
# which the machine's numeric kernels decide, so it may not choose the top
# features nor order the pairs. An H² is a share (0 to 1) whose rounding is
# far below 1e-12 (an H² below it reads 0); a spread is read relative to the largest one.
_SPREAD_RTOL = 1e-9
_H2_ATOL, _H2_RTOL = 1e-12, 1e-8
def _far_unit_exponent(values):
    """The power of two that brings dependences in a far unit near 1, or 0 for ordinary ones.

    H² and the features' spreads square the dependences: past about 1e154
    they overflow (NaN, the spreads all inf) and below about 1e-154 vanish (H²
    read 0, no interaction). Both are ratios or an order, which a common power
    of two changes by no digit.
    """
    return magnitude_exponent(values)


_SEED = 0
_SMALLER_GRID = "lower grid_size or sample_size"


def predict_on_grid(score, x, cols, grid_rows, max_rows=None):
    """Scores of every row of ``x`` with the columns ``cols`` set to each grid row: shape (G, n).

    The stacked copies are built and scored a slice of grid rows at a time, so
    that no batch holds more rows than the explainers' row cap (or ``max_rows``).
    """
    n_rows = len(x)
    n_points = len(grid_rows)
    cols = np.asarray(cols, dtype=np.int64)
    grid_rows = np.ascontiguousarray(grid_rows, dtype=float).reshape(n_points, len(cols))
    if n_rows >= _response.IN_PLACE_ROWS:
        # A sample this large fills the model's batches by itself: one working
        # copy whose columns are set to each grid row in turn costs a column
        # write per point instead of a copy of the whole sample.
        work = note_rows(np.array(x, dtype=float, order="C"), x, np.arange(n_rows), made=cols.tolist())
        out = np.empty((n_points, n_rows))
        for g in range(n_points):
            for k, col in enumerate(cols.tolist()):  # plain column writes, no fancy indexing
                work[:, col] = grid_rows[g, k]
            out[g] = predict_in_batches(score, work)
        return out
    cap = int(config.EXPLAIN_MAX_BATCH_ROWS) if max_rows is None else min(int(config.EXPLAIN_MAX_BATCH_ROWS), max_rows)
    per_batch = max(1, cap // max(n_rows, 1))
    out = np.empty((n_points, n_rows))
    for start in range(0, n_points, per_batch):
        block = grid_rows[start:start + per_batch]
        batch = note_rows(_explain.grid_fill(x, cols, block), x, np.tile(np.arange(n_rows), len(block)),
                          made=cols.tolist())
        out[start:start + len(block)] = predict_in_batches(score, batch).reshape(len(block), n_rows)
        del batch  # let it go before the next one is filled: one batch at a time, not two
    return out


class PDP:
    """Partial dependence (and ICE curves) of a fitted model on a sample of rows.

    Parameters
    ----------
    estimator : fitted regressor or binary classifier
    grid : int, default 100
        Grid points of a numerical feature (a categorical one uses its codes), at most 10,000.
    sample_size : int, default 2000
        The most rows kept by ``fit`` (drawn with seed 0).
    response_method : {"auto", "predict_proba", "decision_function"}
        The classifier output explained: "auto" takes the class-1 probability
        when there is one, else the decision function. Ignored for regressors.
    kind : {"average", "individual", "both"}, default "average"
        Which outputs ``explain`` returns: the partial dependence, the
        individual curves, or both.
    feature_names, feature_types : lists, optional
        One per column; "X0", "X1", ... and "numerical" when not given.
    """

    def __init__(self, estimator, grid=100, sample_size=2000, response_method="auto", kind="average",
                 feature_names=None, feature_types=None):
        self.estimator = estimator
        self.grid = grid
        self.sample_size = sample_size
        self.response_method = response_method
        self.kind = kind
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.x = None
        # Feature position -> a value no row holds as such (see feature_grid); set by the caller after fit.
        self.grid_left_out = {}

    # ------------------------------------------------------------------ fit

    def fit(self, X):
        """Keep at most ``sample_size`` rows of the feature matrix ``X``; returns self."""
        grid = check_positive_int(self.grid, "grid_size", GRID_LIMIT)
        sample_size = check_positive_int(self.sample_size, "sample_size")
        if not (isinstance(self.kind, str) and self.kind in KINDS):
            raise KelvraError("kind should be either average, individual or both.")
        x, names = matrix_and_names(X, self.feature_names)
        types = checked_list(self.feature_types, "feature_types", "feature types, one per column")
        types = ["numerical"] * len(names) if types is None else types
        if len(types) != len(names):
            raise KelvraError("feature_types should have one entry per feature name.")
        self.grid = grid
        self.sample_size = sample_size
        self.feature_names = names
        self.feature_types = types
        self.x = np.ascontiguousarray(sample_rows(x, sample_size))
        self._grids = {}
        self._grid_scores = None
        return self

    def _check_fitted(self, what):
        if self.x is None:
            raise KelvraError(f"Call fit before {what}.")

    def _grid_of(self, position):
        """The grid of one feature, computed once per fit."""
        if position not in self._grids:
            categorical = self.feature_types[position] == "categorical"
            self._grids[position] = feature_grid(self.x[:, position], self.grid, categorical,
                                                 self.grid_left_out.get(position))
        return self._grids[position]

    def _on_grid(self, cols, grid_rows):
        """Scores of the sample with the columns ``cols`` set to each grid row, shape (G, n)."""
        if self._grid_scores is None:
            # A caller that shares read-only samples between explainers may keep their traces here.
            self._grid_scores = GridScores(self.estimator, self.x, self.response_method, predict_on_grid,
                                           getattr(self, "_held_traces", None))
        categorical = all(self.feature_types[col] == "categorical" for col in cols)
        return self._grid_scores(cols, grid_rows, categorical=categorical)

    # ------------------------------------------------------------------ explain

    def explain(self, feature0, feature1=None):
        """The "pdp" record of one feature, or of a pair when ``feature1`` is given.

        ``value["outputs"]`` follows scikit-learn's layout: "average" of shape
        (1, G) or (1, G0, G1), "individual" of shape (1, n, G) or (1, n, G0, G1),
        the first feature's grid position first.
        """
        self._check_fitted("explain")
        names = [feature0] if feature1 is None else [feature0, feature1]
        positions = [feature_position(self.feature_names, name) for name in names]
        if feature1 is not None and positions[0] == positions[1]:
            raise KelvraError("Two feature names should be different.")
        grids = [self._grid_of(position) for position in positions]
        if len(grids) == 1:
            grid_rows = grids[0][:, None]
        else:
            mesh = np.meshgrid(*grids, indexing="ij")
            grid_rows = np.column_stack([axis.ravel() for axis in mesh])
        shape = tuple(len(grid) for grid in grids)
        individual = self.kind in ("individual", "both")
        grid_text = " \u00d7 ".join(f"{len(grid):,}" for grid in grids)
        outputs = {}
        with within_memory(f"The partial dependence of {len(names)} feature{'s' if len(names) > 1 else ''} on "
                           f"{grid_text} grid points of {len(self.x):,} sample rows",
                           self._grid_bytes(len(grid_rows), individual), _SMALLER_GRID):
            predictions = self._on_grid(positions, grid_rows)
            if self.kind in ("average", "both"):
                outputs["average"] = predictions.mean(axis=1).reshape((1,) + shape)
            if individual:
                outputs["individual"] = predictions.T.reshape((1, len(self.x)) + shape)
        return TestDataResult(
            key="pdp",
            value={
                "feature_names": names,
                "feature_types": [self.feature_types[position] for position in positions],
                "grid_values": grids,
                "outputs": outputs,
                "kind": self.kind,
            },
        )

    def _grid_bytes(self, n_points, individual=False):
        """Memory of the scores of the sample at ``n_points`` grid points: the (points, rows) scores (twice
        for the individual curves, laid out by row), and one batch of filled copies with the model's own
        working copy of it and its predictions."""
        n_rows, n_columns = self.x.shape
        batch = min(int(config.EXPLAIN_MAX_BATCH_ROWS), n_points * n_rows)
        return 8 * (n_points * n_rows * (2 if individual else 1) + batch * (2 * n_columns + 4))

    # ------------------------------------------------------------------ H-statistics

    def calculate_hstatistics(self):
        """The "hstats" record: H² of feature pairs, ascending (values equal to rounding in pair order).

        The pairs are all pairs among the ``HSTAT_TOP_FEATURES`` features whose
        one-feature partial dependence varies the most over the sample. Every
        dependence is read at each row's nearest grid point, so the rows weigh
        the grid cells by their counts.
        """
        self._check_fitted("calculate_hstatistics")
        n_features = len(self.feature_names)
        grids = [self._grid_of(j) for j in range(n_features)]
        cells = np.stack([grid_cells(self.x[:, j], grids[j]) for j in range(n_features)])

        n_top = min(HSTAT_TOP_FEATURES, n_features)
        widest = max(len(grid) for grid in grids)
        refuse_beyond_memory(f"The H-statistic's partial dependence on {widest:,} grid points of {len(self.x):,} "
                             "sample rows", self._grid_bytes(widest), _SMALLER_GRID)
        progress = Progress(n_features + n_top * (n_top - 1) // 2, "H-statistic")
        try:
            pd_one = []
            for j in range(n_features):
                pd_one.append(self._on_grid([j], grids[j][:, None]).mean(axis=1))
                progress.step()
            unit = _far_unit_exponent(np.concatenate(pd_one)) if pd_one else 0
            pd_one = [np.ldexp(v, -unit) for v in pd_one]
            spread = np.array([np.var(pd_one[j][cells[j]]) for j in range(n_features)])
            # Most varying first; ties keep the feature order. Pairs in feature order.
            widest_spread = float(np.max(spread)) if spread.size else 0.0
            ranked = tolerant_ascending(-spread, lambda low, high: _SPREAD_RTOL * widest_spread)
            top = np.sort(ranked[:HSTAT_TOP_FEATURES])
            pairs = list(itertools.combinations(top.tolist(), 2))
            if pairs:
                j, k = max(pairs, key=lambda pair: len(grids[pair[0]]) * len(grids[pair[1]]))
                refuse_beyond_memory(f"The H-statistic's joint partial dependence on {len(grids[j]):,} \u00d7 "
                                     f"{len(grids[k]):,} grid points of {len(self.x):,} sample rows",
                                     self._grid_bytes(len(grids[j]) * len(grids[k])), _SMALLER_GRID)
            pd_two = []
            for j, k in pairs:
                mesh = np.meshgrid(grids[j], grids[k], indexing="ij")
                grid_rows = np.column_stack([mesh[0].ravel(), mesh[1].ravel()])
                pd_two.append(np.ldexp(self._on_grid([j, k], grid_rows).mean(axis=1), -unit))
                progress.step()
        finally:
            progress.close()

        h2 = hstatistics(pd_one, cells, pd_two, pairs)
        # An additive pair leaves only the rounding of the sums, whose size the machine's numeric kernels
        # (their thread counts) decide: read as no interaction, not as a strength to print and rank.
        h2 = np.where(np.abs(h2) < _H2_ATOL, 0.0, h2)
        order = tolerant_ascending(h2, lambda low, high: _H2_ATOL + _H2_RTOL * np.maximum(np.abs(low), np.abs(high)))
        return TestDataResult(
            key="hstats",
            value={
                "feature_names": [(self.feature_names[pairs[q][0]], self.feature_names[pairs[q][1]]) for q in order],
                "importance": h2[order],
            },
        )

    # ------------------------------------------------------------------ plots

    @staticmethod
    def plot_pdp(explain_result, sliced_line=False, scaler=None, figsize=(8, 6)):
        """A line (bars for a categorical feature) for one feature; a heat map or sliced lines for a pair."""
        value = explain_result.value
        names = value["feature_names"]
        grids = value["grid_values"]
        average = np.asarray(value["outputs"]["average"])[0]
        if len(names) == 2:
            if np.all(average == average.flat[0]):
                raise KelvraInfo("PDP-2D heatmap is constant.")
            kinds = value.get("feature_types", ["numerical", "numerical"])
            extent = _axis_extent(grids[0], kinds[0]) + _axis_extent(grids[1], kinds[1])
            heat_plot = PlotHeatmap(feature_name0=names[0], feature_name1=names[1], sliced_line=sliced_line)
            return heat_plot.plot_interpret(mat_value=average, extent=extent, X=np.asarray(grids[0]),
                                            Y=np.asarray(grids[1]), importance=None, figsize=figsize,
                                            title="Partial Dependence", scaler=scaler)

        fig, ax = new_figure(figsize, ticks_when_needed=True)
        if value.get("feature_types", ["numerical"])[0] == "categorical":
            with rectangle_limits(ax):
                ax.bar(grids[0], average.ravel())
            _category_ticks(ax, grids[0])
        else:
            ax.plot(grids[0], average.ravel())
        ax.set_title("Partial Dependence", fontsize=15)
        ax.set_xlabel(names[0], fontsize=12)
        ax.set_ylabel(value.get("response_label", "Average prediction"), fontsize=12)
        if scaler is not None:
            scale_plot_ticks(ax=ax, feature=names[0], scaler=scaler, axis=0)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    @staticmethod
    def plot_ice(explain_result, sample_size=100, scaler=None, figsize=(8, 6)):
        """At most ``sample_size`` individual curves (seeded choice), with their mean in bold."""
        from matplotlib.collections import LineCollection
        size = check_positive_int(sample_size, "sample_size")
        value = explain_result.value
        name = value["feature_names"][0]
        grid = np.asarray(value["grid_values"][0])
        curves = np.asarray(value["outputs"]["individual"])[0]
        if curves.ndim != 2:
            raise KelvraError("ICE curves are drawn for one feature only.")
        shown = curves
        if len(curves) > size:
            shown = curves[np.sort(np.random.default_rng(_SEED).choice(len(curves), size, replace=False))]

        fig, ax = new_figure(figsize, ticks_when_needed=True)
        # One collection for every curve: a Line2D per curve costs its own
        # artist set-up and draw call, which dominates for thousands of rows.
        segments = np.stack([np.broadcast_to(grid, shown.shape), shown], axis=-1)
        ax.add_collection(LineCollection(segments, colors="#1f77b4", alpha=0.2, linewidths=0.8))
        ax.autoscale_view()
        ax.plot(grid, curves.mean(axis=0), color="#ff7f0e", linewidth=2.5, label="Average")
        ax.legend(loc="best")
        ax.set_title("Individual Conditional Expectation", fontsize=15)
        ax.set_xlabel(name, fontsize=12)
        ax.set_ylabel(value.get("response_label", "Prediction"), fontsize=12)
        if scaler is not None:
            scale_plot_ticks(ax=ax, feature=name, scaler=scaler, axis=0)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    @staticmethod
    def plot_hstats_fi(explain_result, figsize=(8, 6)):
        """Horizontal bars of H² per pair, the record's first pair at the bottom; no pairs: an empty chart."""
        value = explain_result.value
        labels = [f"{a} x {b}" for a, b in value["feature_names"]]
        importance = np.asarray(value["importance"], dtype=float)
        # The record runs ascending: the strongest pairs are its last ones.
        n_pairs = len(labels)
        labels, importance = labels[-HSTAT_SHOWN_PAIRS:], importance[-HSTAT_SHOWN_PAIRS:]
        fig, ax = new_figure(figsize, ticks_when_needed=True)
        positions = np.arange(len(labels))
        ax.barh(positions, importance, color="#1f77b4")
        fixed_ticks(ax.yaxis, positions, labels)
        ax.set_xlabel("H-statistic (H²)", fontsize=12)
        if n_pairs > len(labels):
            ax.set_ylabel(f"strongest {len(labels)} of {n_pairs} pairs", fontsize=12)
        ax.set_title("Pairwise Interaction Strength", fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


# Categorical axes get a tick per category up to this many; past it the axis
# keeps matplotlib's own ticks so that the labels stay readable.
_MAX_CATEGORY_TICKS = 30


def _axis_extent(grid, kind):
    """The image extent along one grid; a category's cell is centred on its code."""
    low, high = float(np.min(grid)), float(np.max(grid))
    if kind == "categorical":
        return [low - 0.5, high + 0.5]
    return [low, high]


def _category_ticks(ax, codes):
    """One x tick per category code, turned when there are many."""
    codes = np.asarray(codes)
    if len(codes) <= _MAX_CATEGORY_TICKS:
        fixed_ticks(ax.xaxis, codes)
    if len(codes) > 8:
        ax.tick_params(axis="x", labelrotation=45)


def hstatistics(pd_one, cells, pd_two, pairs, weights=None):
    """H² of each pair from the one- and two-feature dependences on their grids (native engine).

    ``pd_one[f]`` is feature f's dependence on its grid, ``cells[f]`` the rows'
    grid positions, ``pd_two[q]`` the joint dependence of ``pairs[q]``, first
    feature's position major.
    """
    one_offsets = np.concatenate([[0], np.cumsum([len(v) for v in pd_one])]).astype(np.int64)
    two_offsets = np.concatenate([[0], np.cumsum([len(v) for v in pd_two])]).astype(np.int64)
    flat_one = np.concatenate(pd_one) if pd_one else np.empty(0)
    flat_two = np.concatenate(pd_two) if pd_two else np.empty(0)
    pair_array = np.asarray(pairs, dtype=np.int64).reshape(len(pairs), 2)
    return _explain.hstat(flat_one, one_offsets, np.ascontiguousarray(cells, dtype=np.int64), flat_two,
                          two_offsets, pair_array, weights)
