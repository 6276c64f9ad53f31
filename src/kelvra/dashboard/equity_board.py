"""Fairness dashboards: one model's fairness pages, and several models' fairness side by side.

The pages compute nothing themselves: group pairs live in the fairness
service, and every table and figure comes from it.  Pages are built anew each
time their tab is shown; their callbacks are closures bound with
``interactive_output`` (which runs them once at binding) or ``on_click``.
"""

import ipywidgets as widgets
import numpy as np
import pandas as pd
from IPython.display import clear_output, display, HTML
from packaging import version
from sklearn.base import is_regressor

from .component import col_align_input_template
from .utils import expand_colab_cell_height, expand_notebook_scroll, is_jupyter_notebook
from ..utils import KvWidget

# pandas 1.3.5 and older hide a table's row index with ``Styler.hide_index()``.
pd_old_version = version.parse(pd.__version__) <= version.parse("1.3.5")


# ---------------------------------------------------------------------------- fairness comparison

# Columns of the comparison tables that identify a row; the others hold the
# models' metric values.
_COMPARE_ROW_COLUMNS = ("Group Index", "Group Category", "Reference Group", "Protected Group",
                        "Segment", "Lower Bound", "Upper Bound", "Value")


def _compare_styler(frame, formats=None):
    """``frame`` styled for a page: user text escaped, numbers formatted, row index hidden."""
    # Cells and headers hold column names, category values and model names
    # typed by the user: a Styler would put them into the page as raw HTML.
    styler = frame.style.format(formats or {}, escape="html")
    if hasattr(styler, "format_index"):
        styler = styler.format_index(escape="html", axis=1)
    return styler.hide_index() if pd_old_version else styler.hide()


def _compare_value_formats(frame, metric_key, number_format):
    """The number format for the metric key's column and for every model's value column."""
    formats = {metric_key: number_format}
    for name in frame.columns:
        if name not in _COMPARE_ROW_COLUMNS and pd.api.types.is_float_dtype(frame[name]):
            formats[name] = number_format
    return formats


def _show_compare_result(output, metric_key, number_format):
    """The service's message, then its table (the figure was shown while it was drawn)."""
    if output is None:
        return
    output.show_message()
    data = output.data
    if output.msg is None and isinstance(data, pd.DataFrame):
        display(_compare_styler(data, _compare_value_formats(data, metric_key, number_format)))


def _compare_favorable(service):
    """The favourable class and threshold chosen on the setting page, as ``compare_fairness`` keywords.

    The comparison takes them per call; a value not chosen yet is left out, so
    the service's default applies.
    """
    chosen = {}
    for name in ("favorable_class", "favorable_threshold"):
        value = getattr(service, name, None)
        if value is not None:
            chosen[name] = value
    return chosen


def _class_options(values):
    """The distinct values of a column in ascending order, missing values left out."""
    distinct = pd.unique(pd.Series(values).dropna()).tolist()
    try:
        return sorted(distinct)
    except TypeError:
        # Mixed kinds (numbers and text) cannot be ordered together:
        # numbers first, then the rest by its text.
        return sorted(distinct, key=lambda v: (0, v, "") if isinstance(v, (int, float)) else (1, 0, str(v)))


def _slider_bound_text(bound, largest):
    """A range bound as the read-out under a slider writes it."""
    if largest > 100:
        return format(bound, ".2e")
    return str(float(np.round(bound, 2)))


def _renew_delete_choices(remove_index, count):
    remove_index.options = np.arange(count)
    # ipywidgets 8 keeps "nothing selected" when the options are replaced:
    # select the first pair, as the delete control offers it.
    if count:
        remove_index.index = 0


class FairnessComparePanel:
    def __init__(self, equity_contrast_service=None, platform="jupyter"):
        from ..exceptions import KelvraError

        # Checked before anything is stored, so that no half-built panel exists.
        pipelines = getattr(equity_contrast_service, "pipelines", None)
        if equity_contrast_service is None or not hasattr(pipelines, "keys"):
            raise KelvraError("equity_contrast_service is required.")
        if not [name for name in pipelines.keys() if name != "Select Model"]:
            raise KelvraError("equity_contrast_service holds no model.")

        self.platform = platform
        self.space_style = "space-between"
        self.equity_contrast_service = equity_contrast_service
        self.pipelines = equity_contrast_service.pipelines
        self.model_list = [name for name in self.pipelines.keys() if name != "Select Model"]
        first = self.model_list[0]
        self.feature_names = self.pipelines[first].get_feature_names()
        self.feature_types = self.pipelines[first].get_feature_types()
        self.scoring = self.pipelines[first].dataset.scoring
        self.columns = self.pipelines[first].dataset.columns
        self.meta_info = self.pipelines[first].dataset.meta_info
        if isinstance(platform, str) and platform == "colab":
            self.widget_size, self.space_size = "36%", "18%"
            self.vi_label = "<h4>Variable Importance:</h4>"
        else:
            self.widget_size, self.space_size = "45%", "1%"
            self.vi_label = "<h4>Variable Importance:        </h4>"
        expand_colab_cell_height(platform)
        self.metric_dict = {"AIR": "AIR", "Precision Ratio": "Precision", "Recall Ratio": "Recall"}
        self.default_dict = {"AIR": 0.8, "Precision Ratio": 0.8, "Recall Ratio": 0.8, "SMD": 30,
                             "Odds Ratio": 0.68, "RSMD": 30}

    def pair_panel(self):
        from ..diagnoser.fairness.labels import group_label

        service = self.equity_contrast_service
        columns = list(self.columns)
        fav_select = ["lower", "higher"] if service.is_regressor else [0, 1]
        style = {"description_width": "initial"}

        def dropdown(options, **value):
            return widgets.Dropdown(options=options, disabled=False, style=style,
                                    layout=widgets.Layout(width="auto"), **value)

        def first_column_classes():
            # A dropdown sends every option to the browser: only a categorical
            # column's classes are offered before a category is chosen.
            if self.meta_info.get(columns[0]) != "categorical":
                return []
            return _class_options(service.get_df().iloc[:, 0])

        def range_slider():
            return widgets.FloatRangeSlider(min=0, max=100, step=0.1, readout=False, disabled=False,
                                            layout=widgets.Layout(width="auto"))

        select_col_widget = dropdown(columns + ["By Weights"], value=columns[-1])
        select_weighted_ref = dropdown(columns, value=columns[0])
        select_weighted_pro = dropdown(columns, value=columns[0])
        category_name_widget = widgets.Text(value="", placeholder="Category Name", disabled=False, style=style,
                                            layout=widgets.Layout(width="auto"))
        select_class_ref = dropdown(first_column_classes())
        value_range_ref = range_slider()
        select_class_pro = dropdown(first_column_classes())
        value_range_pro = range_slider()
        remove_index = dropdown(np.arange(len(service.get_group_df())))
        favorable_class_widget = dropdown(fav_select, value=fav_select[1])
        favorable_threshold_widget = widgets.Text(value="0.5", disabled=False, style=style,
                                                  layout=widgets.Layout(width="auto"))

        def list_pairs():
            group = service.get_group_df()
            display(_compare_styler(group))
            return group

        def get_pair(select_col, ref_select_class_, ref_value_range, pro_select_class_, pro_value_range,
                     weighted_reference, weighted_protected, category_name):
            clear_output()
            if select_col == "By Weights":
                category = "By Weights" if category_name == "" else category_name
                service.add_weighted_pair(weighted_reference, weighted_protected, category).show_message()
            else:
                meta_type = self.meta_info[select_col]
                categorical = meta_type == "categorical"
                reference = ref_select_class_ if categorical else ref_value_range
                protected = pro_select_class_ if categorical else pro_value_range
                if select_col in service.get_categories():
                    # A weighted pair named like a column puts the column among
                    # the categories without giving it a reference.
                    held = service.fairness.reference_dict.get(select_col)
                    if held is not None and group_label(select_col, reference, meta_type) != held:
                        display(KvWidget.notification(text="Only support unique reference group for single variable",
                                                      signal_type="info"))
                        return
                service.add_reference(column=select_col, reference=reference).show_message()
                service.add_protected(column=select_col, protected=protected).show_message()
            group = list_pairs()
            _renew_delete_choices(remove_index, len(group))

        def delete_pair(index):
            service.remove_pair(remove_id=index)
            group = service.get_group_df()
            clear_output()
            display(_compare_styler(group))
            _renew_delete_choices(remove_index, len(group))

        air_output = widgets.Output()
        update = widgets.Button(description="ADD", button_style="danger", layout=widgets.Layout(width="auto"))
        delete = widgets.Button(description="DEL", button_style="danger", layout=widgets.Layout(width="100%"))
        update.add_class("pbtn")
        delete.add_class("pbtn")
        with air_output:
            clear_output()
            list_pairs()

        def click_add(b):
            with air_output:
                get_pair(select_col_widget.value, select_class_ref.value, value_range_ref.value,
                         select_class_pro.value, value_range_pro.value, select_weighted_ref.value,
                         select_weighted_pro.value, category_name_widget.value)

        def click_delete(b):
            with air_output:
                delete_pair(remove_index.value)

        update.on_click(click_add)
        delete.on_click(click_delete)

        variable_label = widgets.HTML("Add Category:")
        ref_label = widgets.HTML("Reference:")
        pro_label = widgets.HTML("Protected:")
        remove_label = widgets.HTML("Delete Group:")
        target_fav_label = widgets.HTML("Favorable Response:")
        target_thres_label = widgets.HTML("Favorable Threshold:")
        space = widgets.HBox([widgets.HTML("")], layout=widgets.Layout(height="5px"))
        if service.is_regressor:
            favorable_threshold_widget.layout.visibility = "hidden"
            target_thres_label.layout.visibility = "hidden"

        def slider_result(slider):
            lower, upper = slider
            display(widgets.HTML(f'<p style="margin-top: -5px">{_slider_bound_text(lower, self.max_)} - '
                                 f'{_slider_bound_text(upper, self.max_)}</p>'))

        # One read-out per slider for the page's life, bound at the first
        # numeric category: rebinding at every choice would pile up listeners.
        readouts = []

        def show_readouts():
            if not readouts:
                readouts.append(widgets.interactive_output(slider_result, {"slider": value_range_ref}))
                readouts.append(widgets.interactive_output(slider_result, {"slider": value_range_pro}))
                return
            # The number form follows the new column's largest value even when
            # the sliders' values did not change.
            for readout, slider in zip(readouts, (value_range_ref, value_range_pro)):
                with readout:
                    clear_output(wait=True)
                    slider_result(slider.value)

        def set_ranges(df_val):
            min_, max_ = df_val.min(), df_val.max()
            if not (np.isfinite(min_) and np.isfinite(max_)):
                display(KvWidget.notification(text="This column holds no value to choose a range from.",
                                              signal_type="info"))
                return False
            min_, max_ = float(min_), float(max_)
            # An all-equal column still needs a step above zero to be drawn.
            step_ = (max_ - min_) / 100 or (abs(max_) * 1e-6 or 1.0)
            self.max_ = max_
            if min_ > value_range_ref.max:
                value_range_ref.max, value_range_ref.min = max_, min_
                value_range_pro.max, value_range_pro.min = max_, min_
            else:
                value_range_ref.min, value_range_ref.max = min_, max_
                value_range_pro.min, value_range_pro.max = min_, max_
            value_range_ref.step, value_range_ref.value = step_, [min_, max_]
            value_range_pro.step, value_range_pro.value = step_, [min_, max_]
            show_readouts()
            return True

        def class_name(select_col):
            single_value = False
            if select_col == "By Weights":
                cols_elements_ = [[category_name_widget], KvWidget.margin_right, [ref_label], [select_weighted_ref],
                                  KvWidget.margin_right, [pro_label], [select_weighted_pro]]
                cols_width_ = ["120px", "10px", "70px", "20%", "10px", "70px", "20%"]
            else:
                categorical = self.meta_info[select_col] == "categorical"
                ind_ = int(np.where(np.array(columns, dtype=object) == select_col)[0][0])
                df_val = service.get_df().iloc[:, ind_]
                if categorical:
                    unique_value = _class_options(df_val)
                    select_class_ref.options = unique_value
                    select_class_pro.options = unique_value
                    cols_elements_ = [[ref_label], [select_class_ref], KvWidget.margin_right, [pro_label],
                                      [select_class_pro]]
                else:
                    if not set_ranges(df_val):
                        return
                    single_value = value_range_ref.min == value_range_ref.max
                    cols_elements_ = [[ref_label], [value_range_ref, readouts[0]], KvWidget.margin_right,
                                      [pro_label], [value_range_pro, readouts[1]]]
                cols_width_ = ["80px", "30%", "10px", "80px", "30%"]
            group_select = col_align_input_template(cols_elements=cols_elements_, cols_width=cols_width_,
                                                    layout=widgets.Layout(height="auto"))
            display(group_select)
            if single_value:
                display(KvWidget.notification(text="All values of this column are equal: it has a single range.",
                                              signal_type="info"))

        # The refusal of an unreadable threshold is shown under the pair table
        # (this binding's own area is not on the page) until a readable one is typed.
        favorable_state = {"refused": False}

        def get_favorable(favorable_threshold, favorable_class):
            result = service.set_favorable(favorable_class=favorable_class, favorable_threshold=favorable_threshold)
            refused = getattr(result, "msg", None) is not None
            if refused or favorable_state["refused"]:
                with air_output:
                    clear_output()
                    list_pairs()
                    if refused:
                        display(KvWidget.notification(text=result.msg, signal_type="error"))
            favorable_state["refused"] = refused

        select_class_out = widgets.interactive_output(class_name, {"select_col": select_col_widget})
        widgets.interactive_output(get_favorable, {"favorable_threshold": favorable_threshold_widget,
                                                   "favorable_class": favorable_class_widget})

        group_set_widget = col_align_input_template(
            cols_elements=[[variable_label], [select_col_widget], KvWidget.margin_right, [select_class_out],
                           KvWidget.margin_right, [update, space]],
            cols_width=["130px", "15%", "10px", "55%", "10px", "15%"],
            layout=widgets.Layout(height="auto"))
        response_set_widget = col_align_input_template(
            cols_elements=[[target_fav_label], [favorable_class_widget], KvWidget.margin_right,
                           [target_thres_label], [favorable_threshold_widget]],
            cols_width=["130px", "15%", "10px", "130px", "15%"],
            layout=widgets.Layout(height="auto"))
        remove_widget = col_align_input_template(
            cols_elements=[[remove_label], [remove_index], KvWidget.margin_right, [delete]],
            cols_width=["130px", "30%", "10px", "30%"],
            layout=widgets.Layout(width="50%"))
        group_name = widgets.HTML('<h4 style="margin-top: -5px; margin-bottom: -5px">Group Setting:</h4>')
        fav_name = widgets.HTML('<h4 style="margin-top: -5px; margin-bottom: -5px">Response Setting:</h4>')
        pair_all_panel = widgets.VBox(
            [fav_name, KvWidget.margin_top("5px"), response_set_widget, KvWidget.divider(),
             group_name, KvWidget.margin_top("5px"), group_set_widget, KvWidget.margin_top("5px"),
             remove_widget, KvWidget.divider(), air_output],
            layout=widgets.Layout(width="100%"))
        return pair_all_panel

    def metric_panel(self):
        service = self.equity_contrast_service
        options = ["SMD"] if service.is_regressor else list(self.metric_dict.keys())
        style = {"description_width": "initial"}
        metrics = widgets.Dropdown(options=options, value=options[0], style=style, disabled=False,
                                   layout=widgets.Layout(width="auto"))
        threshold_widget = widgets.BoundedFloatText(value=0.8, min=0, max=1000, step=0.01, style=style,
                                                    disabled=False, layout=widgets.Layout(width="auto"))

        def get_metric(metric_value, threshold):
            metric_key = self.metric_dict.get(metric_value, metric_value)
            output = service.compare_fairness(show="metrics", metric=metric_key, metric_threshold=threshold,
                                              figsize=(6, 4.5), **_compare_favorable(service))
            _show_compare_result(output, metric_key, "{:,.6f}")

        def choose_default(metric_value):
            threshold_widget.value = self.default_dict[metric_value]

        widgets.interactive_output(choose_default, {"metric_value": metrics})
        metric_output = widgets.VBox(
            [widgets.interactive_output(get_metric, {"metric_value": metrics, "threshold": threshold_widget})],
            layout=widgets.Layout(width="80%"))
        metric_label = widgets.HTML("Metric:")
        threshold_label = widgets.HTML("Threshold:")
        metric_widget = col_align_input_template(
            cols_elements=[[metric_label], [metrics], KvWidget.margin_right, [threshold_label], [threshold_widget]],
            cols_width=["80px", "15%", "10px", "80px", "15%"],
            layout=widgets.Layout(height="auto"))
        metric_all_panel = widgets.VBox([metric_widget, metric_output], layout=widgets.Layout(width="100%"))
        return metric_all_panel

    def segment_panel(self):
        service = self.equity_contrast_service
        output_width = "80%"
        metric_list = ["SMD"] if service.is_regressor else list(self.metric_dict.keys())
        style = {"description_width": "initial"}
        auto = {"style": style, "layout": widgets.Layout(width="auto"), "disabled": False}
        seg_col = widgets.Dropdown(options=list(self.columns), value=self.columns[0], **auto)
        metrics_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], **auto)
        bins_widget = widgets.BoundedIntText(value=5, min=0, max=100, **auto)
        air_threshold_widget = widgets.BoundedFloatText(value=0.8, min=0, max=1000, step=0.01, **auto)

        def control_bins(col):
            bins_widget.disabled = service.meta_info[col] == "categorical"

        def get_segment(segment_feature, segment_bins, metrics, metric_threshold):
            metric_key = self.metric_dict.get(metrics, metrics)
            output = service.compare_fairness(show="segmented", segment_feature=segment_feature,
                                              segment_bins=segment_bins, metric=metric_key,
                                              metric_threshold=metric_threshold, **_compare_favorable(service))
            _show_compare_result(output, metric_key, "{:.4f}")

        def choose_default(metric_value):
            # Every metric label takes its own default, as on the metric page.
            if metric_value in self.default_dict:
                air_threshold_widget.value = self.default_dict[metric_value]

        widgets.interactive_output(choose_default, {"metric_value": metrics_widget})
        widgets.interactive_output(control_bins, {"col": seg_col})
        seg_output = widgets.interactive_output(get_segment, {
            "segment_feature": seg_col, "segment_bins": bins_widget, "metric_threshold": air_threshold_widget,
            "metrics": metrics_widget})
        seg_output = widgets.VBox([seg_output], layout=widgets.Layout(width=output_width))
        col_label = widgets.HTML("Feature:")
        bins_label = widgets.HTML("Bins:")
        metrics_label = widgets.HTML("Metrics:")
        air_threshold_label = widgets.HTML("Threshold:")
        segment_widget = col_align_input_template(
            cols_elements=[[metrics_label], [metrics_widget], KvWidget.margin_right,
                           [air_threshold_label], [air_threshold_widget], KvWidget.margin_right,
                           [col_label], [seg_col], KvWidget.margin_right, [bins_label], [bins_widget]],
            cols_width=["80px", "15%", "10px", "80px", "15%", "10px", "80px", "15%", "10px", "80px", "15%"],
            layout=widgets.Layout(height="auto"))
        segment_all_panel = widgets.VBox([segment_widget, seg_output], layout=widgets.Layout(width="100%"))
        segment_all_panel.add_class("fix-img")
        return segment_all_panel

    def compare_all_panel(self):
        tab_names = ["Setting", "Metrics", "Segment"]
        toggle_buttons = widgets.ToggleButtons(options=tab_names, description="", button_style="", disabled=False)
        toggle_buttons.add_class("narrow-tab-fairness")

        def show_tab(toggle):
            if toggle == "Setting":
                page = self.pair_panel()
            elif toggle == "Metrics":
                page = self.metric_panel()
            elif toggle == "Segment":
                page = self.segment_panel()
            else:
                return "Unsupported toggle"
            box = widgets.Box([page])
            box.add_class("inner-padding")
            display(box)

        inter_out = widgets.interactive_output(show_tab, {"toggle": toggle_buttons})
        return widgets.VBox([toggle_buttons, inter_out])
