"""Segmented diagnostics dashboard: cut the data into segments, pick one, diagnose it.

``SegmentedPanel`` keeps the segment selection (feature, method, bins and the
confirmed Segment ID) on the panel.  The "Segmentation" page writes it; the
four diagnostic pages read it when they are built and at every run of their
callbacks.  The card of ``whole_partition_board`` builds every page once and
rebuilds the four diagnostic pages at the first tab change after the selection
changed.  The pages compute nothing: every table, figure and message comes
from the segmented diagnostics service.
"""

import ipywidgets as widgets
from IPython.display import display, clear_output, HTML
import numpy as np
from copy import deepcopy

from ..utils.page_output import OutputArea
from .utils import expand_colab_cell_height, shown_while_building, table_box
from ..utils import KvWidget
from ..utils.shared_looks import change_look, shared_layout
from .component import col_align_input_template


class SegmentedPanel:
    def __init__(self, platform=None, segmented_api=None):
        # The stylesheet setting lives with the other notebook helpers; bound
        # here so that the module binds only what its pages use.
        from .utils import stylesheet_link

        self.segmented_api = segmented_api
        self.platform = platform
        self.model_info_dict = {}
        self.click_dict = {}
        if platform == "colab":
            self.widget_size, self.space_size = "36%", "18%"
        else:
            self.widget_size, self.space_size = "45%", "1%"
        expand_colab_cell_height(platform)
        link = stylesheet_link()
        if link:
            display(HTML(link))
        self.cache = None
        self.segment_feature = None
        self.segment_method = None
        self.segment_bins = None
        self.segment_id = None
        self.cache_feature = None
        self.cache_method = None
        self.cache_bins = None
        self.cache_segment = None

    def segment_panel(self):
        from .utils import bind_click, bind_output
        from ..workflow.partition_checkup_service import SHOW_ROWS

        api = self.segmented_api
        segment_feature_widget = widgets.Dropdown(options=["All"] + list(api.feature_names), value="All",
                                                  disabled=False, layout=shared_layout(width="auto"))
        method_widget = widgets.Dropdown(options=["uniform", "quantile", "auto"], value="uniform",
                                         disabled=False, layout=shared_layout(width="auto"))
        n_bins_widget = widgets.IntText(value=5, disabled=False, layout=shared_layout(width="auto"))
        segment_id_widget = widgets.Dropdown(options=[0, 1, 2, 3, 4], value=0, disabled=False,
                                             layout=shared_layout(width="auto"))
        confirm_button = widgets.Button(description="Confirm", button_style="danger",
                                        layout=shared_layout(width="auto"))
        confirm_button.add_class("pbtn")

        text_output = OutputArea()

        def click_confirm(b):
            # Confirm stays disabled while the controls show a segmentation
            # without a table (a refused refresh, or a table without rows):
            # there is no row to confirm.
            if confirm_button.disabled or segment_id_widget.value is None:
                return
            self.segment_id = segment_id_widget.value
            say_segment()

        def say_segment():
            """Name the segment the other pages diagnose: the confirmed ID of the current table."""
            with text_output:
                clear_output()
                if self.segment_id not in self.segment_table.index:
                    display(KvWidget.notification("The segmentation changed: choose a segment ID and Confirm.",
                                                  signal_type="info"))
                    return
                selected_feature = self.segment_table.loc[self.segment_id, "Feature"]
                selected_segment = self.segment_table.loc[self.segment_id, "Segment"]
                # Raw text: the notification escapes it.
                display(KvWidget.notification("Setting done. Diagnose segment is " + str(selected_feature)
                                              + ": " + str(selected_segment), signal_type="info"))

        bind_click(confirm_button, click_confirm, text_output)

        segment_feature_label = widgets.HTML("Feature:")
        method_label = widgets.HTML("Method:")
        n_bins_label = widgets.HTML("n_bins:")
        segment_id_label = widgets.HTML("Diagnose Segment ID:")
        setting_widget = col_align_input_template(
            cols_elements=[[method_label], [method_widget], KvWidget.margin_right,
                           [segment_feature_label], [segment_feature_widget], KvWidget.margin_right,
                           [n_bins_label], [n_bins_widget]],
            cols_width=["100px", "15%", "10px", "100px", "15%", "10px", "100px", "15%"])

        def update_widget(segment_method, segment_feature, segment_bins):
            if segment_feature == "All":
                segment_feature = None
            # Until this refresh has a table, the controls show a segmentation
            # with nothing to confirm.
            confirm_button.disabled = True
            # The table names segments in the data's own units (the page has no scale box).
            res = api.segmented_diagnose(show="segment_table", segment_method=segment_method,
                                         segment_feature=segment_feature, segment_bins=segment_bins,
                                         original_scale=True)
            if res.msg is not None:
                res.show_message()
            if res.data is None:
                # A refused segmentation ("No binning for this feature", a bin
                # count the service rejects): the selection, its table and the
                # ID choices stay those of the last table that was built.
                return
            self.segment_method = segment_method
            self.segment_feature = segment_feature
            self.segment_bins = segment_bins
            self.segment_table = res.data
            if segment_method == "auto":
                n_bins_widget.disabled = True
            elif segment_feature is None:
                n_bins_widget.disabled = False
            else:
                feature_type = api.feature_types[list(api.feature_names).index(segment_feature)]
                if feature_type == "categorical":
                    n_bins_widget.disabled = True
                elif feature_type == "numerical":
                    n_bins_widget.disabled = False
            if self.segment_id is not None:
                # The other pages now diagnose the confirmed ID in the new
                # table: the message names that segment, not the one of the
                # earlier table.
                say_segment()
            # Every segment can be diagnosed, not only those the table shows.
            segment_ids = np.asarray(self.segment_table["Segment ID"]).tolist()
            if len(segment_ids) > SHOW_ROWS:
                display(KvWidget.notification(
                    f"The table shows the first {SHOW_ROWS} of the {len(segment_ids)} segments; every Segment ID "
                    f"from 0 to {len(segment_ids) - 1} can be chosen below.", signal_type="info"))
            segment_id_widget.options = segment_ids
            # An equal option list does not reset the chooser by itself.
            segment_id_widget.value = segment_ids[0] if segment_ids else None
            confirm_button.disabled = len(segment_ids) == 0

        table_out = bind_output(update_widget, {"segment_method": method_widget,
                                                "segment_feature": segment_feature_widget,
                                                "segment_bins": n_bins_widget})
        # The first confirmation, unless the first refresh found no table: the
        # diagnostic pages then show the service's refusal of a missing ID.
        click_confirm(confirm_button)

        confirm_widgets = col_align_input_template(
            cols_elements=[[segment_id_label], [segment_id_widget], KvWidget.margin_right, [confirm_button]],
            cols_width=["180px", "15%", "10px", "15%"])
        setting_label = widgets.HTML("<h4 style='margin: 10px 0px;'>Segmentation Settings:</h4>")
        return widgets.VBox([setting_label, setting_widget, table_out, KvWidget.margin_top("10px"),
                             confirm_widgets, text_output])

    def accuracy_panel(self):
        table_output = OutputArea()
        global_segment_id_label = widgets.HTML(
            "<h5 style='margin: 10px 0px;'>Diagnose Segment ID : " + str(self.segment_id) + "</h5>")
        with table_output:
            res = self.segmented_api.segmented_diagnose(show="accuracy_table", segment_id=self.segment_id,
                                                        segment_feature=self.segment_feature,
                                                        segment_method=self.segment_method,
                                                        segment_bins=self.segment_bins)
            res.show_message()
        # As wide as the table (a share of a narrow page would cut its last columns), at most the
        # page's width: wider, the table scrolls in its own box and the note below it wraps.
        left = table_box([table_output])
        return widgets.VBox([global_segment_id_label,
                             widgets.HBox([left], layout=shared_layout(justify_content="space-between"))],
                            layout=shared_layout(width="100%"))

    def residual_panel(self):
        from .utils import bind_output

        global_segment_id_label = widgets.HTML(
            "<h5 style='margin: 10px 0px;'>Diagnose Segment ID : " + str(self.segment_id) + "</h5>")
        feature_names = list(self.segmented_api.feature_names)
        show_feature_widget = widgets.Dropdown(options=feature_names, value=feature_names[0], disabled=False,
                                               layout=shared_layout(width="auto"))
        use_test_widget = widgets.Dropdown(options=["train", "test"], value="train", disabled=False,
                                           layout=shared_layout(width="auto"))

        def update_residual(show_feature, use_test):
            use_test = use_test == "test"
            res = self.segmented_api.segmented_diagnose(
                show="accuracy_residual", segment_id=self.segment_id, show_feature=show_feature,
                segment_feature=self.segment_feature, segment_method=self.segment_method,
                segment_bins=self.segment_bins, use_test=use_test)
            res.show_message()

        show_feature_label = widgets.HTML("Feature:")
        use_test_label = widgets.HTML("Dataset:")
        residual_setting_widget = col_align_input_template(
            cols_elements=[[use_test_label], [use_test_widget], KvWidget.margin_right,
                           [show_feature_label], [show_feature_widget]],
            cols_width=["120px", "15%", "10px", "120px", "15%"])
        residual_interactive = bind_output(update_residual, {"show_feature": show_feature_widget,
                                                             "use_test": use_test_widget})
        residual_result = widgets.VBox([residual_interactive], layout=shared_layout(width="45%"))
        return widgets.VBox([global_segment_id_label, residual_setting_widget, residual_result],
                            layout=shared_layout(width="100%"))

    def frailzone_panel(self):
        from .utils import bind_output

        api = self.segmented_api
        global_segment_id_label = widgets.HTML(
            "<h5 style='margin: 10px 0px;'>Diagnose Segment ID : " + str(self.segment_id) + "</h5>")
        feature_names = list(api.feature_names)
        metric_list = list(api.metric_list)
        # The method's name whole: its column widens rather than cut it in a narrow notebook.
        frailzone_approach_widget = widgets.Dropdown(options=["Histogram slicing", "Tree slicing"],
                                                     value="Histogram slicing", disabled=False,
                                                     layout=shared_layout(width="auto", min_width="max-content"))
        feature_0_widget = widgets.Dropdown(options=feature_names, value=feature_names[0], disabled=False,
                                            layout=shared_layout(width="auto"))
        feature_1_widget = widgets.Dropdown(options=["None"] + feature_names, value="None", disabled=False,
                                            layout=shared_layout(width="auto"))
        metric_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], disabled=False,
                                         layout=shared_layout(width="auto"))
        n_test = api.pipeline.get_data(test=True)[0].shape[0]
        # Whole-pipeline test rows / 50, halves to even, from 1 (tree slicing refuses 0) to 20.
        sup_value = int(max(1, min(20, np.round(n_test / 50))))
        threshold_widget = widgets.BoundedFloatText(value=1.2, min=0, max=100, step=0.1, disabled=False,
                                                    style={"description_width": "initial"},
                                                    layout=shared_layout(width="auto"))
        support_widget = widgets.BoundedIntText(value=sup_value, min=1, max=10000, disabled=False,
                                                style={"description_width": "initial"},
                                                layout=shared_layout(width="auto"))
        use_test_widget = widgets.Dropdown(options=["train", "test"], value="train", disabled=False,
                                           layout=shared_layout(width="auto"))
        slice_bins_widget = widgets.IntText(value=10, disabled=False, layout=shared_layout(width="auto"))
        table_display = OutputArea()
        # The Segment ID was chosen in the table ranked by the task's default
        # metric; the weak-spot metric must not re-rank the table it refers to.
        rank_metric = metric_list[0]

        def update_frailzone(feature_0, feature_1, slice_method, threshold, min_samples, use_test, metric,
                             slice_bins):
            use_test = use_test == "test"
            slice_features = [feature_0] if feature_1 == "None" else [feature_0, feature_1]
            method_dict = {"Histogram slicing": "histogram", "Tree slicing": "tree"}
            res = api.segmented_diagnose(
                show="frailzone", segment_id=self.segment_id, segment_feature=self.segment_feature,
                segment_method=self.segment_method, segment_bins=self.segment_bins,
                slice_method=method_dict[slice_method], slice_features=slice_features, slice_bins=slice_bins,
                threshold=threshold, min_samples=min_samples, use_test=use_test, metric=metric,
                rank_metric=rank_metric, original_scale=True)  # in the units the segment table names
            with table_display:
                clear_output()
                res.show_data()
            res.show_message()

        labels = {text: widgets.HTML(text) for text in
                  ["Method:", "Feature 1:", "Threshold:", "Feature 2:", "Min Sample:", "Dataset:", "Metric:",
                   "Slice Bins:"]}
        frailzone_setting_widget = col_align_input_template(
            cols_elements=[[labels["Feature 1:"], labels["Method:"], labels["Min Sample:"]],
                           [feature_0_widget, frailzone_approach_widget, support_widget],
                           KvWidget.margin_right,
                           [labels["Feature 2:"], labels["Dataset:"], labels["Slice Bins:"]],
                           [feature_1_widget, use_test_widget, slice_bins_widget],
                           KvWidget.margin_right,
                           [labels["Threshold:"], labels["Metric:"]],
                           [threshold_widget, metric_widget]],
            cols_width=["140px", "15%", "10px", "120px", "15%", "10px", "100px", "15%"])
        frailzone_interactive = bind_output(update_frailzone, {
            "feature_0": feature_0_widget, "feature_1": feature_1_widget, "slice_method": frailzone_approach_widget,
            "threshold": threshold_widget, "min_samples": support_widget, "use_test": use_test_widget,
            "metric": metric_widget, "slice_bins": slice_bins_widget})
        result = widgets.VBox([frailzone_interactive], layout=shared_layout(width="45%"))
        result_table = table_box([table_display])
        return widgets.VBox([global_segment_id_label, frailzone_setting_widget,
                             widgets.HBox([result, result_table],
                                          layout=shared_layout(justify_content="space-between",
                                                                flex_flow="row wrap"))],
                            layout=shared_layout(width="100%"))

    def distance_panel(self):
        from .utils import bind_output

        global_segment_id_label = widgets.HTML(
            "<h5 style='margin: 10px 0px;'>Diagnose Segment ID : " + str(self.segment_id) + "</h5>")
        show_feature_widget = widgets.Dropdown(options=["All"] + list(self.segmented_api.feature_names),
                                               value="All", disabled=False, layout=shared_layout(width="auto"))
        psi_method_widget = widgets.Dropdown(options=["uniform", "quantile"], value="uniform", disabled=False,
                                             layout=shared_layout(width="auto"))
        distance_metric_widget = widgets.Dropdown(options=["PSI", "WD1", "KS"], value="PSI", disabled=False,
                                                  layout=shared_layout(width="auto"))

        def update_distance(show_feature, psi_buckets, distance_metric):
            if show_feature == "All":
                show_feature = None
            res = self.segmented_api.segmented_diagnose(
                show="distribution_shift", segment_id=self.segment_id, segment_feature=self.segment_feature,
                segment_method=self.segment_method, segment_bins=self.segment_bins, show_feature=show_feature,
                distance_metric=distance_metric, psi_buckets=psi_buckets)
            res.show_message()

        show_feature_label = widgets.HTML("Target Feature:")
        psi_method_label = widgets.HTML("PSI Buckets:")
        distance_metric_label = widgets.HTML("Distance Metric:")
        distance_setting_widget = col_align_input_template(
            cols_elements=[[show_feature_label], [show_feature_widget], KvWidget.margin_right,
                           [distance_metric_label], [distance_metric_widget], KvWidget.margin_right,
                           [psi_method_label], [psi_method_widget]],
            cols_width=["120px", "15%", "10px", "140px", "15%", "10px", "100px", "15%"])
        distance_interactive = bind_output(update_distance, {
            "show_feature": show_feature_widget, "psi_buckets": psi_method_widget,
            "distance_metric": distance_metric_widget})
        result = widgets.VBox([distance_interactive], layout=shared_layout(width="45%"))
        return widgets.VBox([global_segment_id_label, distance_setting_widget, result],
                            layout=shared_layout(width="100%"))

    def whole_partition_board(self):
        from .component import TabPages
        from .utils import bind_tabs

        page_list = ["Segmentation", "Accuracy", "Residual", "Frailzone", "Distribution"]
        builders = {"Segmentation": "segment_panel", "Accuracy": "accuracy_panel", "Residual": "residual_panel",
                    "Frailzone": "frailzone_panel", "Distribution": "distance_panel"}
        toggle_buttons = widgets.ToggleButtons(options=page_list, description="", disabled=False,
                                               button_style="", layout=shared_layout(width="100%"),
                                               style={"button_width": "auto"})  # each title as wide as its text

        def take_copies():
            self.cache_feature = deepcopy(self.segment_feature)
            self.cache_method = deepcopy(self.segment_method)
            self.cache_bins = deepcopy(self.segment_bins)
            self.cache_segment = deepcopy(self.segment_id)

        # The segmentation page is built now, under a bar that then hides; each
        # diagnostic page the first time its tab is selected, on the segment chosen then.
        self.cache = TabPages({label: (lambda label=label: getattr(self, builders[label])()) for label in page_list})
        at_open = page_list[:1]
        progress = widgets.IntProgress(value=0, min=0, max=len(at_open), description="Building:")
        with shown_while_building(progress):
            try:
                for label in at_open:
                    self.cache.build(label)
                    progress.value += 1
            finally:
                change_look(progress, display="none")
        take_copies()

        def show_tab(toggle):
            if (self.cache_feature != self.segment_feature or self.cache_method != self.segment_method
                    or self.cache_bins != self.segment_bins or self.cache_segment != self.segment_id):
                # Pages of the former segment are built anew at their next show.
                self.cache.forget([label for label in page_list if label != "Segmentation"])
                take_copies()
            self.cache.show(toggle)

        inter_out = bind_tabs(show_tab, toggle_buttons)
        whole_panel = widgets.VBox([toggle_buttons, inter_out], layout=shared_layout(overflow="hidden"))
        whole_panel.add_class("card-with-tab")
        return whole_panel
