"""Exploratory plots of a dataset: one feature, two features, many features.

Every drawing opens a figure of its own (never pyplot's), draws on its axes,
shows the figure and returns it.  The classes check nothing: what
the libraries raise reaches the caller, except the guarded density fit of
``_HisDensityPlot``.  Feature types are read from ``meta_info`` as the texts
"numerical" and "categorical"; any other text matches no chart.
"""

import random

import numpy as np
import pandas as pd
from scipy.stats import gaussian_kde

from ..utils.kernel import display
from .binned_density import EXACT_ROWS, binned_density
from ..utils.figures import new_figure, show_figure
from .value_bars import DISCRETE_LIMIT, MAX_CATEGORIES, SHARE_AXIS, draw_value_bars, is_discrete, largest
from .value_bars import readable_ticks as _readable_ticks, shown_label as _shown_label
from .consistency_audit._engine import correlation_ratios, spearman
from .preprocessing import _key as category_key
from .consistency_audit.correlation import correlation_ratio, symmetric_theil_u_correlation

NUMERICAL = "numerical"
CATEGORICAL = "categorical"
UNAVAILABLE_MESSAGE = "The data of this feature is unavailable"
# The level of a text category's missing values, drawn after its other values.
MISSING_LEVEL = "(missing)"


def _red_green_red():
    from matplotlib.colors import LinearSegmentedColormap
    # Built anew by each drawing; green at -1, white at 0, orange at +1.
    return LinearSegmentedColormap.from_list("RedGreenRed", ["green", "white", "orange"])


# Legend entries of the stacked bars before the smaller categories share one.
MAX_LEGEND_CATEGORIES = 10


def _fit_kde(values):
    """Gaussian kernel density (Scott's rule) of the values as floats.

    Values without spread have no density; scipy notices that only when the
    rounded variance is exactly zero, so it is tested here for every length.
    """
    values = np.asarray(values).astype(float)
    if values.size and np.all(values == values[0]):
        raise ValueError("the values have no spread")
    if values.size > EXACT_ROWS:
        # A kernel over every one of many values costs seconds: the same
        # estimate from the counts of fine bins keeps every value.
        if not np.isfinite(values).all():
            raise ValueError("the values are not all finite")
        return lambda points: binned_density(values, points)
    return gaussian_kde(values)


def present_values(values):
    """(the values that are not missing, how many are): NaN, None and pandas' NA are missing."""
    values = np.asarray(values)
    missing = np.asarray(pd.isna(values), dtype=bool)
    return values[~missing], int(missing.sum())


def past_exact_floats(column):
    """Whether a column of whole numbers holds one past 2**53, beyond which floats do not tell neighbours apart."""
    if not pd.api.types.is_integer_dtype(column.dtype) or not column.notna().any():
        return False
    return max(abs(int(column.min())), abs(int(column.max()))) >= 2 ** 53


def _exact_values(data):
    """The table's values as one array: objects where one of floats would merge such whole numbers."""
    values = data.values
    if values.dtype.kind == "f" and any(past_exact_floats(data[name]) for name in data.columns):
        return data.to_numpy(dtype=object)
    return values


class _ColumnPlot:
    """One table as a value array and its labels; columns are found by first matching label."""

    def __init__(self, data=None):
        self.data = _exact_values(data)
        self.columns = np.array(list(data.columns))
        # An ordered category's levels in its own order: the array above has lost it.
        self.orders = {name: list(data[name].cat.categories) for name in data.columns
                       if isinstance(data[name].dtype, pd.CategoricalDtype) and data[name].dtype.ordered}

    def _col(self, feature_name):
        # An unknown name (None too) fails here, before any figure exists.
        return np.where(self.columns == feature_name)[0][0]

    def _order(self, col):
        """The levels of the ``col``-th column in its own order when it is an ordered category, else None."""
        return self.orders.get(self.columns[col])


class _HisDensityPlot(_ColumnPlot):
    """Density histogram of one numerical column with a dashed kernel-density curve; a column of a
    few whole numbers (``is_discrete``) is drawn as the share of rows per value instead."""

    def plot(self, bins=10, feature_name=None, log_scale=False, figsize=(8, 6)):
        col = self._col(feature_name)
        values, missing = present_values(self.data[:, col])
        try:
            kdmodel = _fit_kde(values)
            values = values.astype(float)
        except Exception:
            # Text, no value present or no spread: there is no density to draw.
            from ipywidgets import HTML

            display(HTML(value=UNAVAILABLE_MESSAGE))
            return None
        # The values present are drawn; the axis says how many were missing.
        label = feature_name if not missing else (
            f"{feature_name}\n({missing:,} of {missing + len(values):,} values missing, not drawn)")
        fig, ax = new_figure(figsize)
        if is_discrete(values):
            # A few whole numbers: a bar per value, not a curve bending between them.
            # Bars as wide as the values' spacing: whole amounts in thousands are 1,000 apart, not 1.
            # Each bar says its whole number in full: six significant digits named 1234567 and 1234568
            # both "1.23457e+06".
            draw_value_bars(ax, values, labels=lambda value: str(int(value)), name=label, limit=DISCRETE_LIMIT,
                            step=float(np.min(np.diff(np.unique(values)))))
            if log_scale:
                ax.set_yscale("log")
            fig.set_layout_engine("tight")
            show_figure(fig)
            return fig
        ax.hist(values, bins=bins, density=True, log=log_scale)
        grid = np.linspace(values.min(), values.max(), 100)
        ax.plot(grid, kdmodel(grid), color="red", linestyle="dashed")
        ax.set_xlabel(label)
        ax.set_ylabel("Density")
        if len(values) > EXACT_ROWS:
            ax.text(1.0, 1.01, "Density curve from binned counts of all {:,} rows".format(len(values)),
                    transform=ax.transAxes, ha="right", va="bottom", fontsize=8, color="0.4")
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


def _distinct(values, order=None):
    """(levels, codes, matched): the distinct values in ascending order and each row's position among them.

    A text column's missing values (None or NaN beside text, which cannot be
    ordered with it) form one more level, ``MISSING_LEVEL``, after the others.
    In any other column a value that equals nothing, such as NaN, is not
    ``matched`` and counts nowhere. ``order``: an ordered category's levels,
    listed in that order (those the rows hold), its missing values last.
    """
    if order is not None:
        return _ordered_distinct(values, order)
    values = np.asarray(values)
    if values.dtype.kind == "O":
        missing = np.asarray(pd.isna(values), dtype=bool)
        present = values[~missing]
        if _bools_beside_numbers(present):
            # True equals 1 for numpy and pandas, which would count them as one level: the model scale
            # keeps them apart, and so do the charts.
            return _mixed_distinct(values, missing)
        if missing.any() and any(isinstance(value, str) for value in present):
            return _beside_missing(values, present, missing, MISSING_LEVEL, np.ones(values.shape[0], dtype=bool))
        if missing.any() and all(isinstance(value, float) for value in values[missing]):
            # Numbers beside NaN, held as objects when the table mixes types: numpy cannot sort NaN among
            # objects (each row would become a level), so they get what a column of floats gets.
            return _beside_missing(values, present, missing, np.nan, ~missing)
    try:
        levels, codes = np.unique(values, return_inverse=True)
    except TypeError:  # kinds that cannot be sorted together: text beside numbers
        return _mixed_distinct(values, np.asarray(pd.isna(values), dtype=bool))
    codes = codes.ravel()
    return levels, codes, np.asarray(values == levels[codes], dtype=bool)


def _bools_beside_numbers(present):
    """Whether object values hold True or False beside other numbers (which equal them: True == 1)."""
    kinds = set(map(type, present))
    flags = {kind for kind in kinds if issubclass(kind, (bool, np.bool_))}
    return bool(flags) and any(issubclass(kind, (int, float, np.integer, np.floating)) for kind in kinds - flags)


def _mixed_distinct(values, missing):
    """``_distinct`` of values of kinds that cannot be sorted together: ordered by their text, as the boxes order
    them, missing values a level after them.

    Levels are told apart as the model scale's categories are (``category_key``): 1 and 1.0 are one level,
    1 and True two, though Python takes them for equal.
    """
    present = values[~missing]
    kinds, of_kind = pd.factorize(np.fromiter(map(type, present), dtype=object, count=present.size))
    found, firsts = {}, []
    level_of_row = np.empty(present.size, dtype=np.intp)
    for kind in range(len(of_kind)):
        rows = np.flatnonzero(kinds == kind)
        value_codes, distinct = pd.factorize(present[rows])
        own = np.empty(len(distinct), dtype=np.intp)
        for j, value in enumerate(distinct):
            key = category_key(value)
            if key not in found:
                found[key] = len(firsts)
                firsts.append(value)
            own[j] = found[key]
        level_of_row[rows] = own[value_codes]
    order = sorted(range(len(firsts)), key=lambda level: str(firsts[level]))
    rank = np.empty(len(order), dtype=np.intp)
    rank[order] = np.arange(len(order))
    levels = np.array([firsts[level] for level in order], dtype=object)
    codes = np.full(values.shape[0], levels.size, dtype=np.intp)
    codes[~missing] = rank[level_of_row]
    if missing.any():
        levels = np.append(levels, MISSING_LEVEL)
    return levels, codes, np.ones(values.shape[0], dtype=bool)


def _beside_missing(values, present, missing, last_level, counted):
    """(levels, codes, counted) of object ``values`` whose ``missing`` cells get the code of ``last_level``,
    put after the sorted levels of the ``present`` values."""
    try:
        levels = np.unique(present)
    except TypeError:  # text beside numbers cannot be sorted together
        return _mixed_distinct(values, missing)
    codes = np.full(values.shape[0], levels.size, dtype=np.intp)
    codes[~missing] = np.searchsorted(levels, present)
    return np.append(levels.astype(object), last_level), codes, counted


def _ordered_distinct(values, order):
    """``_distinct`` of an ordered category: its levels in their own order, missing values a level after them."""
    codes = pd.Categorical(np.asarray(values, dtype=object), categories=order).codes.astype(np.intp)
    held = np.bincount(codes[codes >= 0], minlength=len(order)) > 0
    renumber = np.cumsum(held) - 1
    levels = np.array([level for level, kept in zip(order, held) if kept], dtype=object)
    missing = codes < 0
    codes = np.where(missing, levels.size, renumber[np.maximum(codes, 0)])
    if missing.any():
        levels = np.append(levels, MISSING_LEVEL)
    return levels, codes, np.ones(codes.shape[0], dtype=bool)


def _level_texts(levels):
    """The tick text of each level: its text, a text value quoted where another level prints alike.

    The number 1 and the text "1" of one object column are two levels, and so
    are a text value "(missing)" and ``MISSING_LEVEL`` of the missing cells;
    drawn by their plain text they shared one tick (and one legend entry). The
    missing level, always the last, keeps its own text. The empty text, which
    would print as nothing under its bar, is quoted too.
    """
    texts = [str(level) for level in levels]
    counts = pd.Series(texts, dtype=object).value_counts()
    last = len(texts) - 1
    for i, (level, text) in enumerate(zip(levels, texts)):
        shared = counts[text] > 1 or text == ""
        missing_level = i == last and text == MISSING_LEVEL
        if shared and isinstance(level, str) and not missing_level:
            texts[i] = repr(str(level))
    return np.array(texts, dtype=object)


class BarPlot(_ColumnPlot):
    """The share of the rows of each distinct value of one column (the ``MAX_CATEGORIES`` largest).

    A text column's missing values count as one level; an ordered category's
    levels stand in their own order.
    """

    def plot(self, feature_name=None, figsize=(8, 6)):
        col = self._col(feature_name)
        uni, codes, _ = _distinct(self.data[:, col], self._order(col))
        # NaN in a number column is one value of its own here, as numpy's counting makes it.
        count = np.bincount(codes, minlength=uni.size)
        kept = largest(count, MAX_CATEGORIES)
        fig, ax = new_figure(figsize)
        # Shares, as a numerical feature's bars show them: one measure on every univariate figure.
        texts = _level_texts(uni)[kept]
        ax.bar(texts.astype(str), count[kept] / max(int(count.sum()), 1))
        ax.set_ylabel(SHARE_AXIS)
        ax.set_xlabel(_shown_label(feature_name, len(kept), len(uni), int(count.sum() - count[kept].sum())))
        _readable_ticks(ax.xaxis, texts)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


def _pair_counts(first, second, orders=(None, None)):
    """Counts of each (second value, first value) pair, rows and columns in ascending value order.

    One grouped count over the distinct values; a value that equals nothing,
    such as NaN in a number column, counts nowhere, while a text column's
    missing values are a level of their own. ``orders``: the levels of an
    ordered category among the two, in their own order.
    """
    uni1, inv1, matched1 = _distinct(second, orders[1])
    uni0, inv0, matched0 = _distinct(first, orders[0])
    matched = matched0 & matched1
    flat = np.bincount(inv1[matched] * uni0.size + inv0[matched], minlength=uni0.size * uni1.size)
    return uni0, uni1, flat.reshape(uni1.size, uni0.size).astype(int)


def _merge_small_segments(uni1, res):
    """Past ``MAX_LEGEND_CATEGORIES`` second-feature values, the smaller ones share one "others" segment."""
    if len(uni1) <= MAX_LEGEND_CATEGORIES:
        return uni1, res
    kept = largest(res.sum(axis=1), MAX_LEGEND_CATEGORIES - 1)
    rest = np.setdiff1d(np.arange(len(uni1)), kept)
    labels = np.array(list(_level_texts(uni1)[kept]) + [f"{len(rest)} others"], dtype=object)
    return labels, np.vstack([res[kept], res[rest].sum(axis=0, keepdims=True)])


class StackbarPlot(_ColumnPlot):
    """Stacked bars: one bar per value of the first feature, one segment per value of the second
    (the largest of each, as many as can be read)."""

    def plot(self, feature_name0=None, feature_name1=None, figsize=(8, 6)):
        col0 = self._col(feature_name0)
        col1 = self._col(feature_name1)
        # Values that cannot be ordered fail here, before a figure exists.
        uni0, uni1, res = _pair_counts(self.data[:, col0], self.data[:, col1],
                                       (self._order(col0), self._order(col1)))
        kept = largest(res.sum(axis=0), MAX_CATEGORIES)
        left_out = int(res.sum() - res[:, kept].sum())
        n_first = len(uni0)
        uni0, res = _level_texts(uni0)[kept], res[:, kept]
        uni1, res = _merge_small_segments(uni1, res)
        if len(uni1) <= MAX_LEGEND_CATEGORIES:
            uni1 = _level_texts(uni1)
        fig, ax = new_figure(figsize)
        positions = uni0.astype(str)
        bottom = None
        for i in range(res.shape[0]):
            if i == 0:
                ax.bar(positions, res[0], label=str(uni1[0]))
                bottom = res[0].copy()
            else:
                ax.bar(positions, res[i], bottom=bottom, label=str(uni1[i]))
                bottom = bottom + res[i]
        ax.legend(title=feature_name1)
        ax.set_xlabel(_shown_label(feature_name0, len(uni0), n_first, left_out))
        _readable_ticks(ax.xaxis, uni0)
        ax.set_ylabel("count")
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


class _TwoColumnPlot(_ColumnPlot):
    """Shared steps of the box and scatter charts; subclasses draw (returning the figure and the
    two axis labels) and pick the log axes."""

    def plot(self, feature_name0=None, feature_name1=None, log_scale=False, figsize=(8, 6)):
        col0 = self._col(feature_name0)
        col1 = self._col(feature_name1)
        fig, (xlabel, ylabel) = self._draw(feature_name0, feature_name1, col0, col1, figsize)
        ax = fig.axes[0]
        ax.set_xlabel(xlabel)
        ax.set_ylabel(ylabel)
        if log_scale:
            self._log_axes(ax)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    def _frame(self, feature_name0, feature_name1, col0, col1):
        return pd.DataFrame(self.data[:, [col0, col1]], columns=[feature_name0, feature_name1])

    def _boxes(self, feature_name0, feature_name1, col0, col1, category, figsize, orient):
        """Boxes per category of the feature ``category`` names, in the data's order, the largest only."""
        import seaborn as sns
        df = self._frame(feature_name0, feature_name1, col0, col1)
        # The levels as the bars count them (1, True and the text "1" apart), each box named by its level's
        # own text: seaborn groups by the printed text, which put such rows in one box. Missing cells have
        # no box, yet a text "(missing)" is named as the bars name it beside them: no box reads as theirs.
        column = df[category].to_numpy()
        levels, codes, _ = _distinct(column, self._order(col0 if category == feature_name0 else col1))
        present = ~np.asarray(pd.isna(column), dtype=bool)
        counts = np.bincount(codes[present], minlength=levels.size)
        held = np.flatnonzero(counts > 0)
        kept = held[largest(counts[held], MAX_CATEGORIES)]
        texts = _level_texts(levels)
        boxed = present & np.isin(codes, kept)
        drawn = df[boxed].copy()
        drawn[category] = texts[codes[boxed]]
        fig, ax = new_figure(figsize)
        sns.boxplot(x=feature_name0, y=feature_name1, data=drawn, order=list(texts[kept]), orient=orient, ax=ax)
        label = _shown_label(category, len(kept), len(held), int(counts[held].sum() - counts[kept].sum()))
        return fig, label


class BoxVerticalPlot(_TwoColumnPlot):
    """Upright boxes of a numerical feature (y) per category of another (x)."""

    def _draw(self, feature_name0, feature_name1, col0, col1, figsize):
        fig, label = self._boxes(feature_name0, feature_name1, col0, col1, feature_name0, figsize, "v")
        ax = fig.axes[0]
        _readable_ticks(ax.xaxis, [t.get_text() for t in ax.get_xticklabels()])
        return fig, (label, feature_name1)

    @staticmethod
    def _log_axes(ax):
        ax.set_yscale("symlog")


class BoxHorizontalPlot(_TwoColumnPlot):
    """Lying boxes of a numerical feature (x) per category of another (y)."""

    def _draw(self, feature_name0, feature_name1, col0, col1, figsize):
        fig, label = self._boxes(feature_name0, feature_name1, col0, col1, feature_name1, figsize, "h")
        return fig, (feature_name0, label)

    @staticmethod
    def _log_axes(ax):
        ax.set_xscale("symlog")


class ScatterPlot(_TwoColumnPlot):
    """Two numerical features against each other."""

    def _draw(self, feature_name0, feature_name1, col0, col1, figsize):
        fig, ax = new_figure(figsize)
        x, y = self.data[:, col0], self.data[:, col1]
        if len(x) > EXACT_ROWS:
            # A cloud of a million points draws for seconds and shows no more
            # than a random sample of them; the figure says which it is. Only
            # rows holding both values are points: the sample is drawn among them.
            held = np.flatnonzero(~(np.asarray(pd.isna(x), dtype=bool) | np.asarray(pd.isna(y), dtype=bool)))
            if held.size > EXACT_ROWS:
                rows = np.sort(np.random.default_rng(0).choice(held, size=EXACT_ROWS, replace=False))
                ax.text(1.0, 1.01, "{:,} of {:,} rows drawn at random".format(EXACT_ROWS, held.size),
                        transform=ax.transAxes, ha="right", va="bottom", fontsize=8, color="0.4")
            else:
                rows = held
            x, y = x[rows], y[rows]
        ax.scatter(x, y)
        return fig, (feature_name0, feature_name1)

    @staticmethod
    def _log_axes(ax):
        ax.set_xscale("symlog")
        ax.set_yscale("symlog")


class UnivariatePlot:
    """One feature: a 20-bin density histogram when numerical, bar counts when categorical."""

    def __init__(self, data=None, meta_info=None):
        self.data = data
        self.meta_info = meta_info
        self.hisden = _HisDensityPlot(data)
        self.bar = BarPlot(data)

    def plot(self, selected_feature, figsize=(6, 6)):
        name = selected_feature[0]
        kind = self.meta_info[name]
        if kind == NUMERICAL:
            return self.hisden.plot(feature_name=name, bins=20, figsize=figsize)
        if kind == CATEGORICAL:
            return self.bar.plot(feature_name=name, figsize=figsize)
        return None


class BivariatePlot:
    """Two features, with the chart their two types call for; the first one lies along x."""

    def __init__(self, data=None, meta_info=None):
        self.data = data
        self.meta_info = meta_info
        self.hisden = _HisDensityPlot(data)
        self.bar = BarPlot(data)
        self.stack = StackbarPlot(data)
        self.bvp = BoxVerticalPlot(data)
        self.bhp = BoxHorizontalPlot(data)
        self.sca = ScatterPlot(data)

    def plot(self, selected_feature, figsize=(6, 6)):
        f0, f1 = selected_feature[0], selected_feature[1]
        if f0 == f1:
            kind = self.meta_info[f0]
            if kind == NUMERICAL:
                return self.hisden.plot(feature_name=f0, bins=20, figsize=figsize)
            if kind == CATEGORICAL:
                return self.bar.plot(feature_name=f0, figsize=figsize)
            return None
        type0 = self.meta_info[f0]
        type1 = self.meta_info[f1]
        charts = {
            (CATEGORICAL, CATEGORICAL): self.stack,
            (CATEGORICAL, NUMERICAL): self.bvp,
            (NUMERICAL, CATEGORICAL): self.bhp,
            (NUMERICAL, NUMERICAL): self.sca,
        }
        try:
            chart = charts.get((type0, type1))
        except TypeError:  # an unhashable type entry matches no chart
            chart = None
        if chart is None:
            return None
        return chart.plot(feature_name0=f0, feature_name1=f1, figsize=figsize)


# Figure fractions (left, bottom, width, height) of the correlation graph and its colour bar.
_GRAPH_BOX = [0.02, 0.04, 0.8, 0.86]
_COLOUR_BAR_BOX = [0.88, 0.15, 0.03, 0.7]


class CorrelationGraphPlot:
    """A correlation matrix as a circular graph of the pairs above a cut-off, with a colour bar."""

    def __init__(self, correlation=None):
        self.corr = correlation.values
        self.feature_names = correlation.columns

    def plot(self, corr_threshold=0.2, figsize=(6, 6), node_sizes=1000, label_fontsize=10,
             random_state=0):
        corrmat = self.corr
        feature_names = self.feature_names
        n = corrmat.shape[1]
        # Nothing below draws at random; the seeding resets the process-wide generators.
        random.seed(random_state)
        np.random.seed(random_state)
        # Only this view draws a graph: networkx is imported here, not with the package.
        import networkx as nx

        fig, ax = new_figure(figsize)
        ax.set_title("Correlation Cut-off at %0.2f" % corr_threshold, fontsize=15)
        graph = nx.Graph()
        for k in range(n):
            graph.add_node(feature_names[k])
        for i in range(n):
            for j in range(i + 1, n):
                value = corrmat[i, j]
                if np.abs(value) > corr_threshold:
                    graph.add_edge(feature_names[i], feature_names[j], corr=value)
        ax.set_axis_off()
        pos = nx.circular_layout(graph, scale=1)
        cmap = _red_green_red()
        nx.draw_networkx_nodes(graph, pos, node_size=node_sizes, node_color="grey", alpha=0.3, ax=ax)
        nx.draw_networkx_edges(graph, pos, node_size=node_sizes, width=5, edge_cmap=cmap,
                               edge_vmin=-1, edge_vmax=1,
                               edge_color=[graph.edges[e]["corr"] for e in graph.edges()], ax=ax)
        nx.draw_networkx_labels(graph, pos, font_size=label_fontsize,
                                verticalalignment="center_baseline",
                                labels={name: name for name in graph.nodes()}, ax=ax)
        # The graph keeps clear of the colour bar on its right, with room for the
        # labels of the outermost nodes.
        graph_ax = ax
        graph_ax.set_position(_GRAPH_BOX)
        graph_ax.set_xlim(-1.35, 1.35)
        graph_ax.set_ylim(-1.2, 1.2)
        ax = fig.add_subplot(1, 1, 1)
        ax.set_position(_GRAPH_BOX)
        sc = ax.scatter([0, 0], [0, 0], c=[-1, 1], s=0, vmin=-1, vmax=1, cmap=cmap, alpha=1.0)
        bar = fig.colorbar(sc, cax=fig.add_axes(_COLOUR_BAR_BOX))
        bar.outline.set_visible(False)
        ax.set_axis_off()
        show_figure(fig)
        return fig


# What each kind of pair of the mixed matrix holds: (symbol, the sentence that names it).
_STATISTICS = {
    (NUMERICAL, NUMERICAL): ("Spearman ρ", "Spearman's ρ between two numerical features (-1 to 1)"),
    (NUMERICAL, CATEGORICAL): ("η", "the correlation ratio η between a numerical and a categorical feature "
                                    "(0 to 1, with no sign)"),
    (CATEGORICAL, CATEGORICAL): ("Theil's U", "the symmetric Theil's U between two categorical features "
                                              "(0 to 1, with no sign)"),
}


def _pair_kinds(meta_info, features):
    """The kinds of pair among ``features`` (numerical and categorical ones), in the order of ``_STATISTICS``."""
    kinds = [meta_info[name] for name in features]
    n_num, n_cat = kinds.count(NUMERICAL), kinds.count(CATEGORICAL)
    present = {(NUMERICAL, NUMERICAL): n_num > 1, (NUMERICAL, CATEGORICAL): n_num and n_cat,
               (CATEGORICAL, CATEGORICAL): n_cat > 1}
    return [pair for pair in _STATISTICS if present[pair]]


def association_note(meta_info, features):
    """The sentence saying which statistic each cell of the features' association matrix is, or None."""
    pairs = _pair_kinds(meta_info, features)
    if not pairs:
        return None
    said = [_STATISTICS[pair][1] for pair in pairs]
    listed = said[0] if len(said) == 1 else ", ".join(said[:-1]) + " and " + said[-1]
    return f"A pair's association is {listed}."


def _association_label(pairs):
    """The colour bar's label: each statistic with its range (only ρ has a sign; η and U run from 0 to 1)."""
    ranges = {(NUMERICAL, NUMERICAL): "-1 to 1"}
    return "   ".join(f"{_STATISTICS[pair][0]} ({ranges.get(pair, '0 to 1, no sign')})" for pair in pairs)


class HeatmapPlot:
    """A correlation matrix as colour-coded cells on the fixed range -1 … 1.

    ``pairs``: the kinds of feature pair it holds (keys of ``_STATISTICS``),
    each statistic named with its range on the colour bar.
    """

    def __init__(self, correlation=None, pairs=()):
        self.correlation = correlation
        self.pairs = list(pairs)

    def plot(self, figsize=(8, 6)):
        import seaborn as sns
        fig, ax = new_figure(figsize)
        sns.heatmap(self.correlation, cmap=_red_green_red(), vmin=-1, vmax=1, linewidths=0.5, ax=ax,
                    cbar_kws={"label": _association_label(self.pairs)})
        if self.pairs:
            ax.set_title("Feature Associations", fontsize=15)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig


def _factorize_codes(column):
    values = column.to_numpy()
    if values.dtype.kind == "O":
        missing = np.asarray(pd.isna(values), dtype=bool)
        if _bools_beside_numbers(values[~missing]):
            # True and 1 are two levels, as the bars count them; pandas would code them as one.
            return np.where(missing, -1, _mixed_distinct(values, missing)[1])
    return pd.factorize(column)[0]


class MultivariatePlot:
    """Mixed-type correlation matrix: Spearman, symmetric Theil's U and the correlation ratio.

    ``association_note`` says which is which in words.
    """

    def __init__(self, data=None, meta_info=None):
        num_features = [c for c in data.columns if meta_info[c] == NUMERICAL]
        cat_features = [c for c in data.columns if meta_info[c] == CATEGORICAL]
        # Codes in order of first appearance; a missing value is a missing code, never a category.
        encoded_cat_data = data.loc[:, cat_features].apply(_factorize_codes)
        encoded_cat_data = encoded_cat_data.replace(-1, np.nan)
        all_features = data.columns
        full_df = pd.DataFrame(np.nan, index=all_features, columns=all_features)
        # Spearman and the correlation ratios come from the native engines,
        # which equal pandas' pairwise-complete results.
        numeric = data[num_features].astype(float) if num_features else None
        if num_features:
            full_df.loc[num_features, num_features] = spearman(numeric).values
        if cat_features:
            full_df.loc[cat_features, cat_features] = (
                encoded_cat_data.corr(method=symmetric_theil_u_correlation).values)
        if num_features and cat_features:
            num_cat_corr = pd.DataFrame({c: correlation_ratios(numeric, encoded_cat_data[c]) for c in cat_features},
                                        index=num_features, columns=cat_features)
            full_df.loc[num_features, cat_features] = num_cat_corr.values
            full_df.loc[cat_features, num_features] = num_cat_corr.transpose().values
        self.heatmap = HeatmapPlot(correlation=full_df.astype(float), pairs=_pair_kinds(meta_info, all_features))
        self.graph = CorrelationGraphPlot(correlation=full_df.astype(float))

    def plot(self, plot_type, figsize=(6, 6)):
        if plot_type == "correlation_heatmap":
            return self.heatmap.plot(figsize=figsize)
        if plot_type == "correlation_graph":
            return self.graph.plot(figsize=figsize)
        return None


def _bin_centres(edges):
    return (edges[1:] + edges[:-1]) / 2


class HisDensityPlot:
    """Histogram and kernel-density data of one numerical array, as plain lists."""

    @staticmethod
    def plot(x, jupyter, unique_num):
        if jupyter is False:
            counts = [unique_num] * 3 if unique_num < 30 else [10, 15, 20]
            hists = [np.histogram(x, bins=b, density=True) for b in counts]
            mids = [_bin_centres(edges) for _, edges in hists]
            kde = _fit_kde(x)
            return {key: {"height": heights.tolist(), "mid": mid.tolist(),
                          "density": kde(mid).tolist()}
                    for key, (heights, _), mid in zip(["10", "15", "20"], hists, mids)}
        if unique_num < 30:
            bin_num = unique_num
        else:
            q1 = np.quantile(x, 0.25)
            q3 = np.quantile(x, 0.75)
            bin_width = 2 * (q3 - q1) / len(x) ** (1 / 3)
            with np.errstate(divide="ignore"):
                bin_num = int(np.ceil((np.max(x) - np.min(x)) / bin_width))
        heights, edges = np.histogram(x, bins=bin_num, density=True)
        grid = np.linspace(np.min(x), np.max(x), 100)
        mid = _bin_centres(edges)
        kde = _fit_kde(x)
        return {"10": {"height": heights.tolist(), "mid": mid.tolist(),
                       "density_x": grid.tolist(), "density_y": kde(grid).tolist()}}


class DataDescriber:
    """Describe the overview of data"""

    def __init__(self, data):
        self.data = data

    def describe_onetype(self, meta_info):
        """Generating descriptive information for the data."""
        x = self.data
        description = {}
        cfeature_index_list, nfeature_index_list = [], []
        for position, label in enumerate(x.columns):
            description[label] = {}
            if meta_info[label] == CATEGORICAL:
                cfeature_index_list.append(position)
            else:
                nfeature_index_list.append(position)
        cfea = x.iloc[:, cfeature_index_list]
        isna = cfea.isna().sum()
        # Every value becomes its text form, missing ones too: one "nan", whether None, NaN or pandas' NA.
        cfea_text = cfea.astype(object).where(cfea.notna().to_numpy(), np.nan).map(str)
        for k, name in enumerate(cfea.columns):
            column = cfea_text.iloc[:, k]
            top5 = column.value_counts().iloc[:5]
            description[name]["categorical"] = {
                "unique": int(column.nunique()),
                "top5": [top5.index.tolist(), [int(c) for c in top5.values.tolist()]],
                "missing": int(isna.iloc[k]),
            }
        if nfeature_index_list:
            nfea = x.iloc[:, nfeature_index_list].astype(float)
            missing = nfea.isna().sum().rename("missing")
            joined = pd.concat([missing, nfea.describe().T], axis=1).T.astype(float)
            for name, stats in joined.to_dict().items():
                description[name]["numerical"] = stats
        return description


__all__ = [
    "UnivariatePlot", "_HisDensityPlot", "BarPlot", "StackbarPlot", "BoxVerticalPlot",
    "BoxHorizontalPlot", "ScatterPlot", "BivariatePlot", "CorrelationGraphPlot", "MultivariatePlot",
    "HeatmapPlot", "HisDensityPlot", "DataDescriber", "association_note",
]
