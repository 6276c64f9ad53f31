"""Shared matplotlib helpers of the explainers and diagnosers.

- `PlotHeatmap`: the joint effect of two features, as a heat map or as sliced lines;
- `PlotHBar`: signed horizontal bar charts, optionally with value labels and stems;
- `PlotEffect`: the effect of one feature above a density strip;
- `scale_plot_ticks`: relabel one axis in a feature's original units through a scaler;
- `autolabel`, `compute_rotate_degree`: small bar-label and tick-rotation helpers.

A *scaler* is any callable ``scaler(feature_name, positions) -> (labels, feature_type)``
returning one label per position and the feature's type ("target", "categorical" or
anything else for a numeric feature). Inside kelvra it is the model pipeline's
``transform_original``.

Every plot method draws a new figure, lays it out, shows it and returns it. Arguments are
not validated: errors of numpy or matplotlib reach the caller unchanged.
"""

import warnings

import numpy as np

from .utils.figures import colour_bar_ticks_when_needed, fixed_ticks, grid_layout_when_drawn, new_figure, rectangle_limits, show_figure

__all__ = [
    "PLT_DEFAULT_PALETTE",
    "PlotHeatmap",
    "PlotHBar",
    "PlotEffect",
    "scale_plot_ticks",
    "tick_texts",
    "autolabel",
    "compute_rotate_degree",
]

# matplotlib's default colour cycle (tab10), indexed by the sliced-line runs of PlotHeatmap.
PLT_DEFAULT_PALETTE = [
    "#1f77b4",
    "#ff7f0e",
    "#2ca02c",
    "#d62728",
    "#9467bd",
    "#8c564b",
    "#e377c2",
    "#7f7f7f",
    "#bcbd22",
    "#17becf",
]

_TITLE_SIZE = 15
_LABEL_SIZE = 12


def _level(label):
    """A category label as the tables write it: quoted where spaces at its edges are part of its name (an
    empty label, no category, stays empty)."""
    from .utils.validation import shown_level

    return shown_level(label) if isinstance(label, str) and label else label


def _level_named(label):
    """A category label known to be a level's own name, written as the tables write it (the empty text '""')."""
    from .utils.validation import shown_level

    return shown_level(label) if isinstance(label, str) else label


def _empty_text_levels(scaler, feature, ticks, labels, whole):
    """Positions of the whole ticks at the code of a category named by the empty text.

    The scaler gives "" both off the codes and for such a category. The codes
    run from 0 without a gap, so a code is a level's when the next code is:
    a tick whose label is "" at such a code is that category, drawn with its
    name. (An empty-text category coded last stays unnamed: nothing tells it
    from a position past the codes.)
    """
    empty = [i for i in range(len(ticks)) if whole[i] and np.rint(ticks[i]) >= 0
             and isinstance(labels[i], str) and labels[i] == ""]
    if not empty:
        return []
    following, _ = scaler(feature, np.rint(np.asarray(ticks)[empty]) + 1)
    return [i for i, label in zip(empty, following) if not (isinstance(label, str) and label == "")]


def _importance_title(name, importance):
    """``name (T%)`` with T the importance in percent, rounded by numpy to one decimal.

    str() of the numpy scalar gives "12.3" (and "0" for the integer 0), never the
    "np.float64(12.3)" that repr() would. An importance of None or "" means the caller
    has none to show: the name stands alone instead of failing after the drawing.
    """
    if importance is None or (isinstance(importance, str) and importance == ""):
        return name
    return name + " (" + str(np.round(importance * 100, 1)) + "%)"


def _hide_tick_texts(axis):
    from matplotlib.ticker import NullFormatter
    # Keeps the ticks (and their automatic placement) but writes no text under them;
    # unlike set_ticklabels([]) this needs no fixed tick positions.
    axis.set_major_formatter(NullFormatter())


class PlotHeatmap:
    """Joint effect of two features over their grids.

    ``sliced_line`` false draws the matrix as a heat map with a colour bar; true draws at
    most ten lines along the first feature, one per kept value of the second feature.
    """

    def __init__(self, feature_name0=None, feature_name1=None, sliced_line=False):
        self.feature_name0 = feature_name0
        self.feature_name1 = feature_name1
        self.sliced_line = sliced_line

    def plot_interpret(self, mat_value, extent=None, X=None, Y=None, importance="",
                       scaler=None, title=None, figsize=(8, 6)):
        """Draw ``mat_value`` ([i, j]: effect at X[i], Y[j]) and return the shown figure."""
        if extent is None:
            extent = [X.min(), X.max(), Y.min(), Y.max()]
        # Rows of the prepared matrix run over Y from its last value to its first, so that
        # imshow's default upper origin puts the largest Y at the top.
        prepared = np.asarray(mat_value)[:, ::-1].T
        feature_combine = self.feature_name0 + " x " + self.feature_name1

        fig, ax = new_figure(figsize, ticks_when_needed=True)
        if self.sliced_line:
            self._draw_sliced_lines(ax, prepared, extent, X, Y, scaler)
        else:
            self._draw_heatmap(fig, ax, prepared, extent, scaler)

        if title is None:
            title = _importance_title(feature_combine, importance)
        ax.set_title(title, fontsize=_TITLE_SIZE)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    def _draw_heatmap(self, fig, ax, prepared, extent, scaler):
        image = ax.imshow(prepared, interpolation="nearest", aspect="auto", extent=extent)
        fmt = "%0." + str(_response_precision(prepared)) + "f"
        with colour_bar_ticks_when_needed(fig):
            fig.colorbar(image, ax=ax, orientation="vertical", format=fmt, use_gridspec=True)
        ax.set_xlabel(self.feature_name0, fontsize=_LABEL_SIZE)
        ax.set_ylabel(self.feature_name1, fontsize=_LABEL_SIZE)
        if scaler is not None:
            scale_plot_ticks(ax=ax, feature=self.feature_name0, scaler=scaler, axis=0)
            scale_plot_ticks(ax=ax, feature=self.feature_name1, scaler=scaler, axis=1)

    def _draw_sliced_lines(self, ax, prepared, extent, X, Y, scaler):
        ny, nx = prepared.shape
        n_x, n_y = len(X), len(Y)

        # Grids that match the matrix are drawn at their own values (ALE grids are
        # quantiles, not evenly spaced); otherwise positions spread over the extent.
        if n_x > 0 and n_x == nx:
            x_space = np.asarray(X)
        else:
            x_space = np.linspace(extent[0], extent[1], n_x if n_x > 0 else nx)
        if n_y > 0 and n_y == ny:
            y_space = np.asarray(Y)
        else:
            y_space = np.linspace(extent[2], extent[3], n_y if n_y > 0 else ny)
        # The prepared rows run from the largest Y down: reverse the labels likewise so
        # that every line is named after the slice it shows.
        y_space = y_space[::-1]

        x_ind = np.linspace(0, nx - 1, n_x).astype(int) if n_x > 0 else np.arange(nx)
        y_ind = np.linspace(0, ny - 1, n_y).astype(int) if n_y > 0 else np.arange(ny)
        lines = prepared[np.ix_(y_ind, x_ind)]

        if scaler is not None:
            # Any indexable sequence is allowed by the scaler contract; the reduction
            # below indexes by a list of positions.
            y_space = np.asarray(scaler(self.feature_name1, y_space)[0])

        num_ = len(y_space)
        if num_ > 10:
            step = int(num_ / 9)
            select_ind = [i * step for i in range(10)]
            if select_ind[-1] == num_:
                select_ind[-1] = num_ - 1
            y_space = y_space[select_ind]
            lines = lines[select_ind]

        if isinstance(y_space[0], str):
            # Each slice is a level of the category: named as the tables name it, the empty text too.
            y_label = [_level_named(label) for label in y_space]
        else:
            y_label = _slice_labels(y_space)

        # Consecutive identical rows form one run and share a colour.
        changed = np.diff(lines, axis=0).astype(bool).sum(axis=1) > 0
        run_index = np.cumsum(np.insert(changed, 0, True)) - 1

        for k in range(lines.shape[0]):
            ax.plot(x_space, lines[k], color=PLT_DEFAULT_PALETTE[run_index[k]],
                    label=str(y_label[k]))
        ax.legend(title=self.feature_name1, loc="upper left", bbox_to_anchor=(1.0, 1.0))
        ax.set_xlabel(self.feature_name0, fontsize=_LABEL_SIZE)
        if scaler is not None:
            scale_plot_ticks(ax=ax, feature=self.feature_name0, scaler=scaler, axis=0)


def _slice_labels(values):
    """The legend labels of slices at the numbers ``values``: each rounded to two decimals, unless that
    writes two different slices alike (a feature in thousandths: 0.0012 and 0.0015 both "0.0"), then at
    the fewest significant digits (three or more) that keep every slice apart."""
    values = np.asarray(values, dtype=float)
    rounded = np.round(values, 2)
    distinct = len(np.unique(values))
    if len(np.unique(rounded)) == distinct:
        return rounded
    for digits in range(3, 18):
        labels = [f"{value:.{digits}g}" for value in values]
        if len(set(labels)) == distinct:
            return labels
    return [repr(float(value)) for value in values]


def _response_precision(matrix):
    """Decimals of the colour-bar labels, from the value range of the matrix.

    A constant matrix (range 0) or one without a finite range gets 2 decimals: the
    logarithm would otherwise be infinite or NaN.
    """
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-NaN matrices
        value_range = np.nanmax(matrix) - np.nanmin(matrix)
    if value_range == 0 or not np.isfinite(value_range):
        return 2
    return max(int(-np.log10(value_range)) + 2, 0)


class PlotHBar:
    """Horizontal bar charts, one bar per item, the first item lowest."""

    def __init__(self):
        pass

    @staticmethod
    def plot(X, height, value=None, title="", figsize=(8, 6), mid_center=False,
             pos_color="#ff7f0e", neg_color="#1f77b4"):
        """Bars of ``height``; with ``value`` labels on a right-hand axis, coloured by sign."""
        if value is None:
            # mid_center has no effect on the unlabelled chart.
            return _plain_hbar(X, height, title, figsize)

        color = _sign_colors(height, pos_color, neg_color)
        fig = new_figure(figsize, axes=False)
        ax1, ax2 = _labelled_hbar(fig, X, height, value, title, color)
        if mid_center:
            _centre_on_zero(ax2, height)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    @staticmethod
    def plot_stem(X, height, value=None, title="", stem_value0=[], stem_value1=[],  # noqa: B006
                  mid_center=False, figsize=(8, 6), pos_color="#ff7f0e", neg_color="#1f77b4", xlabel=None,
                  ylabel=None):
        """Like `plot`, plus two stem series (green, red) and an "Effect"/"Weight" legend.

        The stem defaults are shared empty lists; they are only read, never changed.
        ``xlabel``/``ylabel`` name the axes of the bars (none by default).
        """
        from matplotlib.lines import Line2D
        from matplotlib.patches import Patch
        if value is None:
            return _plain_hbar(X, height, title, figsize,
                               mid_center_height=height if mid_center else None)

        color = _sign_colors(height, pos_color, neg_color)
        fig = new_figure(figsize, axes=False)
        ax1, ax2 = _labelled_hbar(fig, X, height, value, title, color)

        legend_elements = [
            Patch(facecolor=pos_color, edgecolor="white", label="Effect"),
            Line2D([0], [0], color="#e74c3c", lw=1, label="Weight"),
        ]
        ax1.legend(handles=legend_elements, loc="lower left")

        stems = [(_as_stem(stem_value0), "#27ae60"), (_as_stem(stem_value1), "#e74c3c")]
        positions = [np.where(stem != 0)[0] for stem, _ in stems]
        drawn = [np.ravel(np.asarray(height, dtype=float))]
        for (stem, stem_color), pos in zip(stems, positions):
            if len(pos) == 0:
                continue
            # Drawn on the twin axes, whose y range is fixed: stems face their bars.
            ax2.hlines(y=pos, xmin=0, xmax=stem[pos], color=stem_color, linewidth=1)
            ax2.plot(stem[pos], pos, "o", color=stem_color)
            drawn.append(np.ravel(np.asarray(stem, dtype=float)))

        if mid_center:
            _centre_on_zero(ax2, np.concatenate(drawn))
        if xlabel is not None:
            ax1.set_xlabel(xlabel, fontsize=12)
        if ylabel is not None:
            ax1.set_ylabel(ylabel, fontsize=12)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


def _centre_on_zero(ax, values):
    """Put 0 in the middle of the x axis, 10 % beyond the largest bar or stem either way.

    A chart without a bar (a model whose row holds no effect) or with bars of 0
    only keeps matplotlib's own limits: there is no length to centre.
    """
    lengths = np.abs(np.asarray(values, dtype=float))
    bound = np.max(lengths) if lengths.size else 0.0
    if bound > 0:
        ax.set_xlim(-1.1 * bound, bound * 1.1)


def _as_stem(series):
    # An omitted or empty series draws nothing; comparing a plain empty list with 0 would
    # give one scalar True instead of an element-wise test.
    if series is None:
        return np.zeros(0)
    return np.asarray(series).reshape(-1)


def _sign_colors(height, pos_color, neg_color):
    # NaN fails the test and is drawn as negative.
    return [pos_color if h >= 0 else neg_color for h in height]


def _plain_hbar(X, height, title, figsize, mid_center_height=None):
    fig, ax = new_figure(figsize)
    y_pos = np.arange(len(X))
    ax.barh(y_pos, height)
    fixed_ticks(ax.yaxis, y_pos, X)
    ax.set_title(title, fontsize=_TITLE_SIZE)
    fig.set_layout_engine("tight")
    if mid_center_height is not None:
        _centre_on_zero(ax, mid_center_height)
    show_figure(fig)
    return fig


def _labelled_hbar(fig, X, height, value, title, color):
    """Bars on the left axes with item names, value labels on a twin axes on the right.

    Stems and the x range are then set on the twin axes.
    """
    n = len(X)
    ax1 = fig.add_subplot()
    ax1.barh(np.arange(n), height, color=color)
    fixed_ticks(ax1.yaxis, list(range(n)), X)
    ax1.set_title(title, fontsize=_TITLE_SIZE)
    ax2 = ax1.twinx()
    ax2.set_ylim(ax1.get_ylim())
    fixed_ticks(ax2.yaxis, list(range(n)), value)
    return ax1, ax2


class PlotEffect:
    """Effect of one feature (curve or category bars) above its density strip."""

    def __init__(self, feature=None):
        self.feature = feature

    def plot(self, feature_type, categories=None, height=None, density_names=None, scores=None,
             xgrid=None, ygrid=None, importance=0, xticks=None, xticks_label=None, scaler=None,
             title=None, figsize=(8, 6), steps=False, at_codes=False):
        """Draw the effect and the density strip; return the shown figure.

        "categorical" draws one bar per category (``categories``, ``height``) over strip
        bars at ``density_names``; any other type draws ``ygrid`` against ``xgrid`` over a
        histogram whose bin edges are ``density_names``: joined by straight lines, or with
        ``steps`` as a step function, each value held from its grid point up to the next.
        With ``at_codes`` (the interpreters' main effects, whose categories and strip are both
        category codes) each category's bar stands at its code, over that code's strip bar.
        """
        from matplotlib import gridspec
        fig = new_figure(figsize, axes=False)
        outer = gridspec.GridSpec(1, 1, wspace=0.25, hspace=0.35)
        inner = gridspec.GridSpecFromSubplotSpec(2, 1, subplot_spec=outer[0], wspace=0.1,
                                                 hspace=0.1, height_ratios=[6, 1])
        if feature_type == "categorical":
            ax1, ax2 = self._draw_categorical(fig, inner, categories, height, density_names,
                                              scores, xticks, xticks_label, at_codes)
        else:
            ax1, ax2 = self._draw_curve(fig, inner, xgrid, ygrid, density_names, scores, steps)

        if title is None:
            title = _importance_title(self.feature, importance)
        ax1.set_title(title, fontsize=_TITLE_SIZE)
        if scaler is not None:
            scale_plot_ticks(ax=ax2, feature=self.feature, scaler=scaler, axis=0)
        grid_layout_when_drawn(fig, outer)
        show_figure(fig)
        return fig

    @staticmethod
    def _draw_categorical(fig, inner, categories, height, density_names, scores, xticks,
                          xticks_label, at_codes=False):
        # Category codes (numbers in both panels) stand at their codes: the strip draws each code's share at
        # the code, and a side may lack some codes (1, 2, 5, or 0, 1, 3), so bars placed one after another
        # would stand over another code's share and label.
        coded = at_codes and _all_numbers(categories) and _all_numbers(density_names)
        ax1 = fig.add_subplot(inner[0])
        with rectangle_limits(ax1):
            if coded:
                ax1.bar(np.asarray(categories, dtype=float), height)
                fixed_ticks(ax1.xaxis, np.asarray(categories, dtype=float))
            else:
                ax1.bar([str(c) for c in categories], height)
        _hide_tick_texts(ax1.xaxis)

        ax2 = fig.add_subplot(inner[1])
        with rectangle_limits(ax2):
            ax2.bar(density_names, scores)
        ax2.autoscale()
        _hide_tick_texts(ax2.yaxis)
        if xticks is not None:
            fixed_ticks(ax2.xaxis, xticks, xticks_label)
        elif xticks_label is not None:
            _relabel_existing_xticks(ax2, xticks_label)
        if coded:
            # One stretch of the axis for both panels, so that a code's bar sits over its share.
            (low1, high1), (low2, high2) = ax1.get_xlim(), ax2.get_xlim()
            ax1.set_xlim(min(low1, low2), max(high1, high2))
            ax2.set_xlim(min(low1, low2), max(high1, high2))
        return ax1, ax2

    @staticmethod
    def _draw_curve(fig, inner, xgrid, ygrid, density_names, scores, steps=False):
        ax1 = fig.add_subplot(inner[0])
        if steps:
            ax1.step(xgrid, ygrid, where="post")
        else:
            ax1.plot(xgrid, ygrid)
        _hide_tick_texts(ax1.xaxis)

        ax2 = fig.add_subplot(inner[1])
        xint = ((np.array(density_names[1:]) + np.array(density_names[:-1])) / 2)
        xint = xint.reshape([-1, 1]).reshape([-1])
        # One width for all bars: the bin width when the bins are equal.
        with rectangle_limits(ax2):
            ax2.bar(xint, scores, width=xint[1] - xint[0])
        _hide_tick_texts(ax2.yaxis)
        ax2.autoscale()
        return ax1, ax2


def _all_numbers(values):
    """Whether ``values`` are all numbers (category codes), not texts or flags."""
    if values is None:
        return False
    array = np.asarray(values)
    return array.size > 0 and array.dtype.kind in "iuf"


def _relabel_existing_xticks(ax, labels):
    """Label the ticks the axes has now, in order, without moving the view.

    Labels beyond the tick count are dropped and missing ones are blank.
    """
    ticks = ax.get_xticks()
    xlim = ax.get_xlim()
    labels = list(labels)[:len(ticks)]
    labels += [""] * (len(ticks) - len(labels))
    fixed_ticks(ax.xaxis, ticks, labels)
    ax.set_xlim(xlim)


# Decimals beyond this many are float noise for any tick spacing a figure shows.
_MAX_TICK_DECIMALS = 12


def tick_texts(values):
    """Tick labels of values mapped to another scale, rounded to the precision their spacing shows.

    The ticks sit at round positions on the drawn scale; mapped back they carry
    float noise ('27.680000000000003'). Labels keep two significant digits of
    the smallest gap between ticks (three significant digits of it), fewer
    where every label would end in zeros, all with the same number of decimals. Values that are not numbers (class
    labels) are kept as they are.
    """
    values = list(np.ravel(np.asarray(values, dtype=object)))
    try:
        numbers = np.array(values, dtype=float)
    except (TypeError, ValueError):
        return values
    finite = numbers[np.isfinite(numbers)]
    gaps = np.diff(np.unique(finite))
    gaps = gaps[gaps > 0]
    if gaps.size == 0:
        return [f"{number:.6g}" if np.isfinite(number) else str(number) for number in numbers]
    most = int(np.clip(np.ceil(-np.log10(gaps.min())) + 2, 0, _MAX_TICK_DECIMALS))
    wanted = np.round(finite, most)
    # np.allclose(np.round(finite, d), wanted, rtol=1e-12, atol=tolerance) of finite values, as it compares
    # them, without its checks of the arguments (most of its time, up to a dozen times a set of labels).
    limit = 10.0 ** -(most + 3) + 1e-12 * np.abs(wanted)
    decimals = next(d for d in range(most + 1) if (np.abs(np.round(finite, d) - wanted) <= limit).all())
    # "+ 0.0" turns a rounded -0.0 into 0.0. Rounded as one array: a round of each number costs more than
    # the rest of the labels together.
    rounded = np.round(numbers, decimals) + 0.0
    return [f"{value:.{decimals}f}" if shown else str(number)
            for number, value, shown in zip(numbers, rounded.tolist(), np.isfinite(numbers).tolist())]


def scale_plot_ticks(ax, feature, scaler, axis=0):
    """Rewrite the tick labels of one axis in the feature's original units.

    ``axis`` equal to 0 selects the x axis, anything else the y axis. The tick positions
    are fixed where they are and the view limits restored, so the plot does not move. On
    the x axis a "target" feature is left as drawn; categorical ticks keep their label
    only at whole positions (category codes) and are blank in between.
    """
    if axis == 0:
        get_ticks, get_lim = ax.get_xticks, ax.get_xlim
        chosen, set_lim = ax.xaxis, ax.set_xlim
    else:
        get_ticks, get_lim = ax.get_yticks, ax.get_ylim
        chosen, set_lim = ax.yaxis, ax.set_ylim

    ticks = get_ticks()
    # A locator's ticks carry rounding (1.0 may come as 0.9999999999999999, whose
    # remainder by 1 is nearly 1): a tick is at a category code when it is close
    # to the nearest whole number, and is read at that code.
    whole = np.isclose(ticks, np.rint(ticks), rtol=0, atol=1e-9)
    ticks_t, feature_type = scaler(feature, np.where(whole, np.rint(ticks), ticks))
    if axis == 0 and feature_type == "target":
        return None
    if feature_type == "categorical":
        # Quoted where spaces at its edges are part of a category's name, as the tables write it.
        labels = [_level(ticks_t[i]) if whole[i] else "" for i in range(len(ticks))]
        for i in _empty_text_levels(scaler, feature, ticks, ticks_t, whole):
            labels[i] = _level_named("")
    else:
        labels = tick_texts(ticks_t)

    lim = get_lim()
    fixed_ticks(chosen, ticks, labels)
    set_lim(lim)
    return None


def autolabel(rects, ax, decimals=3, orient="v", fontsize=12):
    """Write each bar's value next to it, anchored at the value itself.

    ``orient`` is "v" (vertical bars, label above) or "h" (horizontal bars, label to the
    right); any other value writes nothing.
    """
    for rect in rects:
        if orient == "v":
            height = rect.get_height()
            ax.annotate("{}".format(np.round(height, decimals)),
                        xy=(rect.get_x() + rect.get_width() / 2, height),
                        xytext=(0, 3), textcoords="offset points",
                        ha="center", va="bottom", size=fontsize)
        elif orient == "h":
            width = rect.get_width()
            ax.annotate("{}".format(np.round(width, decimals)),
                        xy=(width, rect.get_y() + rect.get_height() / 2),
                        xytext=(3, 0), textcoords="offset points",
                        ha="left", va="center", size=fontsize)
    return None


def compute_rotate_degree(labels, width=8):
    """30 when the longest label is too long for ``width`` shared by all labels, else 0."""
    longest = np.max([len(label) for label in labels])
    threshold = (width / len(labels)) // 0.15
    return 30 if longest > threshold else 0
