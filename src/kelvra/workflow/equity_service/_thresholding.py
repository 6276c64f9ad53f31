"""The prediction-threshold study: cut-off grid, sweep table and figure.

The fairness values of every pair at every cut-off come from one call of the
fairness engine (``Fairness._metric_matrix``): the scores are sorted once and
every threshold is a lookup, instead of one pass over the rows per cut-off.
"""

import numpy as np
import pandas as pd

from ...diagnoser.fairness.records import put_caption
from ...utils.figures import new_figure, show_figure
from ...exceptions import KelvraError

GROUP_COLUMNS = ["Group Index", "Group Category", "Reference Group", "Protected Group"]
SWEEP_COLUMNS = GROUP_COLUMNS + ["Fairness_result", "Threshold", "Performance_result"]
FAIRNESS_COLOUR = "#1f77b4"
PERFORMANCE_COLOUR = "#e1812c"


def check_bins(thresholding_bins):
    if isinstance(thresholding_bins, bool) or not isinstance(thresholding_bins, (int, np.integer)) \
            or thresholding_bins < 2:
        raise KelvraError("thresholding_bins should be at least 2.")


def cutoff_grid(prediction, thresholding_bins):
    """``thresholding_bins`` evenly spaced interior points of [min, max] of the predictions."""
    prediction = np.asarray(prediction, dtype=float)
    return np.linspace(np.min(prediction), np.max(prediction), thresholding_bins + 2)[1:-1]


def nearest_cutoff(grid, requested):
    """The grid point nearest to ``requested``; of two equally near, the lower."""
    return grid[int(np.argmin(np.abs(grid - requested)))]


def sweep_table(group_df, fairness_values, grid, performance):
    """One row per (cut-off, pair), cut-offs in grid order and pairs in pair order.

    ``fairness_values``: float[T, P]; ``performance``: one score per cut-off.
    """
    n_cutoffs, n_pairs = fairness_values.shape
    table = pd.DataFrame({column: np.tile(group_df[column].to_numpy(dtype=object), n_cutoffs)
                          for column in GROUP_COLUMNS})
    table["Group Index"] = np.tile(group_df["Group Index"].to_numpy(), n_cutoffs)
    table["Fairness_result"] = np.asarray(fairness_values, dtype=float).reshape(-1)
    table["Threshold"] = np.repeat(np.asarray(grid, dtype=float), n_pairs)
    table["Performance_result"] = np.repeat(np.asarray(performance, dtype=float), n_pairs)
    return table[SWEEP_COLUMNS]


def plot_thresholding(cutoff_output, red_threshold, fairness_metric, score_name, figsize, caption=None):
    """One panel per pair, two a row: fairness (left axis) and performance (right) against the cut-off;
    ``caption`` above them."""
    panels = cutoff_output[["Group Category", "Protected Group"]].drop_duplicates().to_numpy().tolist()
    n_rows = (len(panels) - 1) // 2 + 1
    figsize = (12, n_rows * 9 / 2) if figsize is None else figsize
    fig, axes = new_figure(figsize, n_rows, 2, sharex=True, sharey="row", squeeze=False)
    for i, (category, protected) in enumerate(panels):
        ax = axes[i // 2][i % 2]
        rows = cutoff_output[(cutoff_output["Protected Group"] == protected)
                             & (cutoff_output["Group Category"] == category)]
        ax.scatter(rows["Threshold"], rows["Fairness_result"], color=FAIRNESS_COLOUR)
        ratios = rows["Fairness_result"].to_numpy(dtype=float)
        ratios = ratios[np.isfinite(ratios)]
        if fairness_metric != "SMD" and ratios.size:
            # Every ratio in view, from 0 at the lowest: a ceiling of 2 turned
            # the axis upside down and hid the points when they all lay above it.
            ax.set_ylim(max(ratios.min() - 0.1, 0), ratios.max() + 0.1)
        twin = ax.twinx()
        twin.scatter(rows["Threshold"], rows["Performance_result"], color=PERFORMANCE_COLOUR)
        ax.axvline(red_threshold, linestyle="--", color="green")
        first = rows.iloc[0]
        ax.set_title(f"Group: {first['Group Index']} ({first['Group Category']})", fontsize=15)
        ax.set_xlabel("Threshold", fontsize=12)
        ax.set_ylabel(fairness_metric, color=FAIRNESS_COLOUR, fontsize=12)
        twin.set_ylabel(score_name, color=PERFORMANCE_COLOUR, fontsize=12)
    for cell in range(len(panels), n_rows * 2):
        axes[cell // 2][cell % 2].axis("off")
        if cell // 2 > 0:
            # The shared x axis hides the tick labels of the panel above an empty cell.
            axes[cell // 2 - 1][cell % 2].xaxis.set_tick_params(which="both", labelbottom=True)
    put_caption(fig, caption)
    fig.set_layout_engine("tight")
    show_figure(fig)
    return fig
