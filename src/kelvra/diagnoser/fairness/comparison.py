"""`FairnessComp`: the fairness metrics of several models side by side.

It holds one :class:`Fairness` per model in ``fairness_dict`` (model name to
diagnoser, in the order of ``estimator``); the same group pairs are set on
every diagnoser, and the tables and plots take the pair facts from the first.
"""

import numpy as np
import pandas as pd

from ...exceptions import KelvraError
from ...utils.figures import labels_set_after, new_figure, show_figure
from ...utils.results import EXACT_COLUMNS
from ...utils.validation import shown_level, shown_value
from .diagnoser import DISPLAY_METRIC, TITLE_METRIC, Fairness, add_pairs, group_changes_undone
from .labels import is_categorical
from .records import (index_segments, label_metric_bars, label_segment_panel, legend_beside, note_undefined,
                      panel_column, put_caption, segment_frame, shared_ylim, spread_and_sum, undefined_names)
from .segments import categorical_segments, category_sort, equal_count_segments

PAIR_KEYS = ["Group Index", "Group Category", "Reference Group", "Protected Group"]


# What a comparison called from code says when it holds no pairs: its pairs are its own, and those set on one
# model's study are not read here.
NO_PAIRS_FOR_THE_MODELS = ("No group selected for this list of models: a comparison holds group pairs of its own, "
                           "apart from those set on each model alone; give them with group_category, "
                           "reference_group and protected_group.")


def _add_pairs_to_every_model(diagnosers, group_category, reference_group, protected_group, weighted):
    """Add the pairs of the group lists to every model; refuse when a model is left without pairs, naming it."""
    for diagnoser in diagnosers.values():
        add_pairs(diagnoser, group_category, reference_group, protected_group, weighted)
    without = [name for name, diagnoser in diagnosers.items() if not diagnoser.reference_groups]
    if len(without) == len(diagnosers):
        raise KelvraError("No group selected.")
    if without:
        named = ", ".join(f'"{name}"' for name in without)
        raise KelvraError(f"No group selected for the model{'s' if len(without) > 1 else ''} {named} (the other "
                          "models hold group pairs): a comparison needs the same pairs on every model, and the "
                          "comparison's add_reference and add_protected set them on all.")


class FairnessComp:
    """Fairness metrics of several fitted models on the same test data and group pairs."""

    def __init__(self, estimator, feature_names, target_name, feature_types=None, y_transformer=None,
                 original_scale=True, highcode_mode=False):
        self.estimator = estimator
        self.feature_names = feature_names
        self.target_name = target_name
        self.meta_info = feature_types
        self.y_transformer = y_transformer
        self.original_scale = original_scale
        self.highcode_mode = highcode_mode
        self.display_metric = dict(DISPLAY_METRIC)
        self.title_metric = dict(TITLE_METRIC)
        self.fairness_dict = None
        self.sort_method = None
        self.empty_groups = None

    def fit(self, x, y, sample_weight=None, ori_x=None):
        """One fitted diagnoser per model, without pairs (``sample_weight`` is not used).

        The new diagnosers replace the old ones only when every model has
        been fitted.
        """
        fitted = {}
        for name, model in self.estimator.items():
            transformer = None if self.y_transformer is None else self.y_transformer[name]
            diagnoser = Fairness(model, self.feature_names[name], self.target_name[name], self.meta_info, transformer)
            if self.original_scale:
                diagnoser.fit(x[name], y[name], ori_x=ori_x)
            else:
                diagnoser.fit(x[name], y[name])
            fitted[name] = diagnoser
        self.fairness_dict = fitted

    # ------------------------------------------------------------------ metrics

    def metrics(self, group_category=None, reference_group=None, protected_group=None,
                metric="adverse_impact_ratio", favorable_class=1, favorable_threshold=None, weighted=None):
        """The metric of every pair for every model: {model name: [value per pair]}.

        The three group lists, when all given, add their pairs to every model
        first.  A failure leaves every model with the pairs it had.
        """
        diagnosers = self.fairness_dict
        result = {}
        with group_changes_undone(diagnosers.values()):
            _add_pairs_to_every_model(diagnosers, group_category, reference_group, protected_group, weighted)
            for name, diagnoser in diagnosers.items():
                result[name] = diagnoser.metrics_calculation(
                    metric=metric, favorable_class=favorable_class, favorable_threshold=favorable_threshold)
        return result

    def _template(self):
        return self.fairness_dict[list(self.fairness_dict)[0]]

    def _metric_generate(self, fairness_result, metric_name):
        """One row per model and pair (models outer), sorted by "Group Index"; pair facts from the first model."""
        template = self._template()
        rows = []
        for model, values in fairness_result.items():
            for i, reference in enumerate(template.reference_groups):
                rows.append((i, model, template.group_categories[i], str(reference),
                             str(template.protected_groups[i]), values[i]))
        if not rows:
            pd.concat([])  # nothing to tabulate: the table library's own error
        table = pd.DataFrame(rows, columns=["Group Index", "Model Name", "Group Category", "Reference Group",
                                            "Protected Group", metric_name], index=np.zeros(len(rows), dtype=np.int64))
        table["x"] = [str(i) + " (" + category + ")"
                      for i, category in zip(table["Group Index"], table["Group Category"])]
        for column in ("Reference Group", "Protected Group"):
            table[column] = [shown_level(template.initial_value_dict[label]) for label in table[column]]
        return table.sort_values("Group Index", kind="stable")

    def metrics_table(self, fairness_result, metric_name):
        """One row per pair, one column "model_metric" per model; a missing value shows 0."""
        header = self.display_metric[metric_name]
        records = self._metric_generate(fairness_result=fairness_result, metric_name=header).drop("x", axis=1)
        values = records[header].to_numpy(dtype=float)
        models = records["Model Name"].to_numpy(dtype=object)
        spreads = {f"{name}_{header}": np.where(models == name, values, 0.0) for name in self.fairness_dict}
        table = spread_and_sum(records.reset_index(drop=True), PAIR_KEYS, spreads)
        table = table.sort_values("Group Index", kind="stable")
        return table.drop_duplicates()

    def plot_metrics(self, fairness_result, metric_name, metric_threshold=None, figsize=(8, 6), caption=None):
        """Grouped bars: one group per pair, one bar per model; ``caption`` above."""
        import seaborn as sns
        fig, ax = new_figure((8, 6) if figsize is None else figsize)
        title = self.title_metric[metric_name]
        header = self.display_metric[metric_name]
        records = self._metric_generate(fairness_result=fairness_result, metric_name=header).reset_index(drop=True)
        records[header] = records[header].astype(float)
        models = list(dict.fromkeys(records["Model Name"]))
        with labels_set_after(ax):
            sns.barplot(data=records, x="x", y=header, hue="Model Name", hue_order=models, errorbar=None, ax=ax)
        legend_beside(ax)
        label_metric_bars(ax, title, header, metric_threshold)
        note_undefined(ax, undefined_names(records, header, ["x", "Model Name"]))
        put_caption(fig, caption)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    # ------------------------------------------------------------------ segmented metrics

    def _segment_table(self, diagnoser, segment_feature, bins, column=None):
        """The segment table of one model's test table (or of ``column``, its values of the feature); checked
        before any model is changed."""
        if segment_feature not in diagnoser.df.columns:
            raise KelvraError(f"The segment feature {shown_value(segment_feature, quote=True)} is not in the test table.")
        column = diagnoser.df[segment_feature] if column is None else column
        if is_categorical(self.meta_info[segment_feature]) or diagnoser.is_class_column(segment_feature):
            return categorical_segments(column), category_sort(column)
        return equal_count_segments(column, bins, segment_feature), "sort"

    def segmented(self, group_category=None, reference_group=None, protected_group=None, segment_feature=None,
                  metric="adverse_impact_ratio", favorable_class=1, favorable_threshold=None, bins=5, weighted=None,
                  column=None):
        """The metric of every pair per segment of ``segment_feature`` for every model.

        ``column``: the feature's values to cut, one per row of the shared
        test table (None: the table's own).

        A categorical feature gives one segment per category, and so does a
        classifier's target, one per class; any other feature ``bins``
        equal-count bins.  Sets ``sort_method`` ("natsort"
        after a categorical feature, "sort" otherwise).  A failure leaves every
        model with the pairs it had.
        """
        diagnosers = self.fairness_dict
        if not diagnosers:
            return {}
        if self.meta_info is None or segment_feature not in self.meta_info:
            raise KelvraError(f"The type of column {shown_value(segment_feature, quote=True)} is unknown.")
        segments = {name: self._segment_table(diagnoser, segment_feature, bins, column)
                    for name, diagnoser in diagnosers.items()}
        result = {}
        with group_changes_undone(diagnosers.values()):
            _add_pairs_to_every_model(diagnosers, group_category, reference_group, protected_group, weighted)
            for name, diagnoser in diagnosers.items():
                result[name] = diagnoser.metrics_calculation(
                    metric=metric, favorable_class=favorable_class, favorable_threshold=favorable_threshold,
                    segment=segments[name][0])
        self.sort_method = segments[list(diagnosers)[-1]][1]
        # Every model holds the same rows and pairs: the first one says where a group has no rows.
        first = next(iter(diagnosers))
        self.empty_groups = diagnosers[first].empty_groups(segments[first][0])
        return result

    def _segmented_generate(self, fairness_result, sort_method="sort"):
        """(records, segment_numerical): one row per model, pair and segment; pair facts from the first model."""
        template = self._template()
        frames = []
        for model, segment_result in fairness_result.items():
            for i, reference in enumerate(template.reference_groups):
                part = segment_frame(segment_result[i])
                count = len(part)
                part["model"] = pd.Series([model] * count, index=part.index, dtype=object)
                part["group_index"] = i
                part["category"] = pd.Series([template.group_categories[i]] * count, index=part.index, dtype=object)
                part["reference"] = pd.Series([reference] * count, index=part.index, dtype=object)
                part["protected"] = pd.Series([template.protected_groups[i]] * count, index=part.index,
                                              dtype=object)
                frames.append(part)
        records = pd.concat(frames, ignore_index=True)
        numerical = index_segments(records, sort_method)
        return records, numerical

    def segmented_metrics_table(self, fairness_result, metric_name, sort_method="natsort"):
        """One row per segment and pair, one column "model_metric" per model; a missing value shows 0."""
        header = self.display_metric[metric_name]
        records, numerical = self._segmented_generate(fairness_result=fairness_result, sort_method=sort_method)
        values = records["metrics"].to_numpy(dtype=float)
        models = records["model"].to_numpy(dtype=object)
        spreads = {f"{name}_{header}": np.where(models == name, values, 0.0) for name in self.fairness_dict}
        keys = ["segment_index", "lower", "upper", "range", "group_index"] if numerical \
            else ["segment_index", "segment", "group_index"]
        table = spread_and_sum(records, keys, spreads)
        table["segment_index"] = table["segment_index"].astype(np.int64)
        table = table.sort_values("segment_index", kind="stable")
        renamed = ["Segment", "Lower Bound", "Upper Bound", "Range", "Group Index"] if numerical \
            else ["Segment", "Value", "Group Index"]
        table.columns = renamed + list(table.columns[len(renamed):])
        table = table.drop_duplicates()
        if not numerical:
            table["Value"] = table["Value"].map(shown_level)
        else:
            table.attrs[EXACT_COLUMNS] = ["Lower Bound", "Upper Bound"]  # shown with every digit, as the labels
        return table

    def plot_segmented_metrics(self, fairness_result, metric_name, metric_threshold=None, sort_method="sort",
                               figsize=None, caption=None):
        """Bar charts one above the other, one per pair: per segment one bar per model, on a shared y-range;
        ``caption`` above."""
        import seaborn as sns
        name = self.display_metric[metric_name]
        records, _ = self._segmented_generate(fairness_result=fairness_result, sort_method=sort_method)
        records["segment_index"] = records["segment_index"].astype(np.int64)
        records = records.sort_values("segment_index", kind="stable")
        pairs = records[["category", "protected"]].drop_duplicates().to_numpy(dtype=object)
        fig, axes = panel_column(len(pairs), figsize)
        lower, upper = shared_ylim(records["metrics"])
        models = list(dict.fromkeys(records["model"]))
        for k, (category, protected) in enumerate(pairs):
            ax = axes[k]
            chosen = records[(records["protected"] == protected) & (records["category"] == category)]
            with labels_set_after(ax):
                sns.barplot(data=chosen.reset_index(drop=True), x="segment_index", y="metrics", hue="model",
                            hue_order=models, orient="v", errorbar=None, ax=ax)
            # Beside the axes, the models' legend covers no bar.
            legend_beside(ax)
            label_segment_panel(ax, k, chosen, name, (lower, upper), metric_threshold, columns=1)
            note_undefined(ax, undefined_names(chosen, "metrics", ["segment_index", "model"], "segment "))
        put_caption(fig, caption)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig
