"""Model comparison dashboard: two or three models side by side, one page per test.

The pages (accuracy, overfit, reliability, robustness, resilience) are built
anew on each call.  Their views are bound with ``interactive_output``, so
building a page already asks the comparison service for its figures, and a
control change re-runs only the views bound to that control.  While a view
computes, its area says so; then it clears its area (the service showed its
figure while drawing) and shows the result's message and figure.  The pages
compute nothing themselves.
"""

import ipywidgets as widgets
import numpy as np
from IPython.display import display, clear_output

from ..utils.page_output import OutputArea
from .utils import expand_colab_cell_height, show_view
from .component import original_scale_widget, col_align_input_template
from ..utils import KvWidget
from ..utils.shared_looks import shared_layout


class ModelComparePanel:
    def __init__(self, contrast_service=None, platform="jupyter"):
        self.contrast_service = contrast_service
        self.platform = platform
        self.model1 = contrast_service.pipelines[0].name
        self.model2 = contrast_service.pipelines[1].name
        self.model3 = contrast_service.pipelines[2].name if len(contrast_service.pipelines) > 2 else "Select Model"
        # "Select Model" marks an empty slot, whichever model carries that name.
        self.model_list = [name for name in [self.model1, self.model2, self.model3] if name != "Select Model"]
        self.task_type = contrast_service.pipelines[0].dataset.task_type
        # The features every compared model reads, in the first model's order: the comparison refuses any
        # other as a slice, a perturbed or an immutable feature (a model trained before a feature selection
        # reads other columns than one trained after it).
        first = contrast_service.pipelines[0]
        others = [set(pipeline.get_feature_names()) for pipeline in contrast_service.pipelines[1:]]
        shared = [(name, kind) for name, kind in zip(first.get_feature_names(), first.get_feature_types())
                  if all(name in names for names in others)]
        self.feature_names = [name for name, _ in shared]
        self.feature_types = [kind for _, kind in shared]
        self.scoring = contrast_service.pipelines[0].dataset.scoring
        self.space_style = "space-between"
        if platform == "colab":
            self.widget_size, self.space_size = "36%", "18%"
        else:
            self.widget_size, self.space_size = "45%", "1%"
        expand_colab_cell_height(platform)

    def accuracy_panel(self):
        acc_out1 = OutputArea()
        acc_out2 = OutputArea()
        regression = self.task_type == "regression"
        with acc_out1:
            show_view("Calculating accuracy...", lambda: self.contrast_service.model_compare(
                show="accuracy_plot", metric="MSE" if regression else "ACC"))
        with acc_out2:
            show_view("Calculating accuracy...", lambda: self.contrast_service.model_compare(
                show="accuracy_plot", metric="MAE" if regression else "AUC"))
        space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
        acc_out_all = widgets.HBox(
            [widgets.Box([acc_out1], layout=shared_layout(width=self.widget_size)),
             KvWidget.margin_right("30px"),
             widgets.Box([acc_out2], layout=shared_layout(width=self.widget_size)),
             space_layout],
            layout=shared_layout(justify_content="space-between"))
        accuracy_all = widgets.VBox([KvWidget.margin_top("5px"), acc_out_all], layout=shared_layout(width="100%"))
        accuracy_all.add_class("fix-img")
        return accuracy_all

    def overfit_panel(self):
        from .utils import bind_output

        def overfit(slice_feature, original_scale, metric):
            show_view("Calculating overfit...", lambda: self.contrast_service.model_compare(
                show="overfit", slice_feature=slice_feature, original_scale=original_scale, metric=metric))

        if not self.feature_names:
            notice = KvWidget.notification(text="No feature is read by every compared model: there is none to "
                                                "slice by.", signal_type="info")
            return widgets.VBox([notice], layout=shared_layout(width="100%"))
        slice_feature = widgets.Dropdown(options=self.feature_names, value=self.feature_names[0], disabled=False,
                                         layout=shared_layout(width="auto"))
        metric_list = list(self.scoring.keys())
        metric_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], disabled=False,
                                         layout=shared_layout(width="auto"))
        slice_feature_label = widgets.HTML("Feature:")
        metric_label = widgets.HTML("Metric:")
        overfit_widget = col_align_input_template(
            cols_elements=[[slice_feature_label], [slice_feature], KvWidget.margin_right,
                           [metric_label], [metric_widget]],
            cols_width=["80px", "15%", "10px", "80px", "15%"])
        original_scale, original_scale_box = original_scale_widget()
        overfit_result = bind_output(overfit, {
            "slice_feature": slice_feature, "original_scale": original_scale, "metric": metric_widget})
        return widgets.VBox(
            [overfit_widget, KvWidget.margin_top("10px"),
             widgets.HBox([widgets.Box([overfit_result], layout=shared_layout(width=self.widget_size))]),
             original_scale_box],
            layout=shared_layout(width="100%"))

    def reliability_panel(self):
        from .utils import bind_output

        def reliability(inverse_alpha):
            show_view("Calculating coverage...", lambda: self.contrast_service.model_compare(
                show="reliability_coverage", alpha=1 - inverse_alpha))

        def reliability2(inverse_alpha):
            show_view("Calculating bandwidth...", lambda: self.contrast_service.model_compare(
                show="reliability_bandwidth", alpha=1 - inverse_alpha))

        def reliability_perf_calibrated(bins):
            show_view("Calculating reliability...", lambda: self.contrast_service.model_compare(
                show="reliability_perf", bins=bins))

        style = {"description_width": "initial"}
        if self.task_type == "regression":
            sig_level = widgets.BoundedFloatText(value=0.9, min=0, max=1, step=0.01, disabled=False, style=style,
                                                 layout=shared_layout(width="40%"))
            level_label = widgets.HTML("Expected Coverage (1-alpha):")
            reliability_widget = widgets.HBox([level_label, sig_level], layout=shared_layout(width="40%"))
            reliability_out1 = bind_output(reliability, {"inverse_alpha": sig_level})
            reliability_out2 = bind_output(reliability2, {"inverse_alpha": sig_level})
        else:
            bins_widget = widgets.BoundedIntText(value=10, min=1, max=100, step=1, disabled=False, style=style,
                                                 layout=shared_layout(width="20%"))
            bins_label = widgets.HTML("Bins:")
            reliability_widget = widgets.HBox([bins_label, bins_widget], layout=shared_layout(width="40%"))
            reliability_out1 = bind_output(reliability_perf_calibrated, {"bins": bins_widget})
            # The bandwidth at the default level does not follow the bins: drawn once.
            reliability_out2 = OutputArea()
            with reliability_out2:
                show_view("Calculating bandwidth...", lambda: self.contrast_service.model_compare(
                show="reliability_bandwidth"))
        space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
        out = widgets.HBox(
            [widgets.Box([reliability_out1], layout=shared_layout(width=self.widget_size)),
             KvWidget.margin_right("30px"),
             widgets.Box([reliability_out2], layout=shared_layout(width=self.widget_size)),
             space_layout],
            layout=shared_layout(justify_content="space-between"))
        reliability_all = widgets.VBox([reliability_widget, KvWidget.margin_top("10px"), out],
                                       layout=shared_layout(width="100%"))
        reliability_all.add_class("fix-img")
        return reliability_all

    def robustness_panel(self):
        from .utils import bind_output

        # The control block is the single-model robustness page's own; imported
        # here so that this module binds only the names its pages are written with.
        from .component import method_follows_feature, perturb_arguments, robustness_controls

        def robustness_perf(perturb_features, perturb_size, method, metric):
            perturb_features, method = perturb_arguments(perturb_features, method)
            show_view("Calculating robustness...", lambda: self.contrast_service.model_compare(
                show="robustness_perf", perturb_features=perturb_features, perturb_size=perturb_size,
                perturb_method=method, metric=metric))

        def robustness_worst_perf(perturb_features, perturb_size, method, metric, alpha):
            perturb_features, method = perturb_arguments(perturb_features, method)
            show_view("Calculating worst-sample robustness...", lambda: self.contrast_service.model_compare(
                show="robustness_perf_worst", perturb_features=perturb_features, perturb_size=perturb_size,
                perturb_method=method, metric=metric, alpha=alpha))

        space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
        controls = robustness_controls(self.feature_names, self.scoring)
        robust_panel = bind_output(robustness_perf, {
            "perturb_features": controls.features, "perturb_size": controls.size,
            "metric": controls.metric, "method": controls.method})
        robust_resi = bind_output(robustness_worst_perf, {
            "perturb_features": controls.features, "perturb_size": controls.size, "alpha": controls.ratio,
            "metric": controls.metric, "method": controls.method})
        follow = method_follows_feature(controls.method, self.feature_names, self.feature_types)

        def show_relate(feature):
            follow(feature)

        # Bound after the views: a feature change redraws both, then greys the scale out.
        bind_output(show_relate, {"feature": controls.features})
        robust_result = widgets.HBox(
            [widgets.Box([robust_panel], layout=shared_layout(width=self.widget_size)),
             KvWidget.margin_right("30px"),
             widgets.Box([robust_resi], layout=shared_layout(width=self.widget_size)),
             space_layout],
            layout=shared_layout(justify_content="space-between"))
        robust_result.add_class("fix-img")
        return widgets.VBox([controls.form, KvWidget.margin_top("10px"), robust_result],
                            layout=shared_layout(width="100%"))

    def resilience_panel(self):
        from .component import ratio_follows_method
        from .utils import Settling, bind_output

        def resilience_perf(immu_feature, metric, method):
            show_view("Calculating resilience...", lambda: self.contrast_service.model_compare(
                show="resilience_perf", resilience_method=method, immu_feature=immu_feature, metric=metric))

        def resilience_distance(immu_feature, metric, method, alpha, psi_buckets="Uniform", distance_metric="PSI"):
            psi_buckets = {"Uniform": "uniform", "Quantile": "quantile"}.get(psi_buckets, psi_buckets)
            # Under "worst-cluster" the ratio control holds a cluster count.
            ratio = {"n_clusters": alpha} if method == "worst-cluster" else {"alpha": alpha}
            show_view("Calculating resilience distances...", lambda: self.contrast_service.model_compare(
                show="resilience_distance", resilience_method=method, immu_feature=immu_feature, **ratio,
                metric=metric, psi_buckets=psi_buckets, distance_metric=distance_metric))

        def ratio_list():
            # Rounded so that 0.3 is 0.3: the service accepts exactly 0.1 .. 1.0.
            return [float(np.round(i * 0.1, 2)) for i in range(1, 10)]

        auto = shared_layout
        space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
        resilience_feature = widgets.Dropdown(options=["None"] + list(self.feature_names), value="None",
                                              disabled=False, style={"description_width": "initial"},
                                              layout=auto(width="auto"))
        alpha_widgets = widgets.Dropdown(options=ratio_list(), value=0.2, disabled=False, layout=auto(width="auto"))
        psi_method_widget = widgets.Dropdown(options=["Uniform", "Quantile"], value="Uniform", disabled=False,
                                             layout=auto(width="auto"))
        metric_list = list(self.scoring.keys())
        metric_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], disabled=False,
                                         layout=auto(width="auto"))
        distance_metric_widget = widgets.Dropdown(options=["PSI", "WD1", "KS"], value="PSI", disabled=False,
                                                  layout=auto(width="auto"))
        resilience_method_widget = widgets.Dropdown(
            options=["worst-sample", "outer-sample", "worst-cluster", "hard-sample"], value="worst-sample",
            disabled=False, layout=auto(width="auto"))

        level_label = widgets.HTML("Worst Ratio:")
        metric_label = widgets.HTML("Metric:")
        resilience_feature_label = widgets.HTML("Immutable Feature:")
        psi_method_label = widgets.HTML("PSI Buckets:")
        resilience_method_label = widgets.HTML("Method:")
        distance_metric_label = widgets.HTML("Distance Metric:")

        # The ratio follows the method: the distance view reads both and runs once a switch, after it has settled.
        settling = Settling()
        show_relate = ratio_follows_method(settling, level_label, resilience_feature, alpha_widgets,
                                           range(9, 0, -1), ratio_list)

        resilience_widget = col_align_input_template(
            cols_elements=[[resilience_method_label, metric_label],
                           [resilience_method_widget, metric_widget],
                           KvWidget.margin_right,
                           [resilience_feature_label, psi_method_label],
                           [resilience_feature, psi_method_widget],
                           KvWidget.margin_right,
                           [level_label, distance_metric_label],
                           [alpha_widgets, distance_metric_widget]],
            cols_width=["80px", "15%", "10px", "120px", "15%", "10px", "120px", "15%"])
        resilience_out = bind_output(resilience_perf, {
            "immu_feature": resilience_feature, "metric": metric_widget, "method": resilience_method_widget})
        bind_output(show_relate, {"method": resilience_method_widget})
        resilience_distance_out = bind_output(settling.quiet(resilience_distance), {
            "immu_feature": resilience_feature, "alpha": alpha_widgets, "method": resilience_method_widget,
            "metric": metric_widget, "psi_buckets": psi_method_widget, "distance_metric": distance_metric_widget})
        resilience_all_inter = widgets.HBox(
            [widgets.Box([resilience_out], layout=shared_layout(width=self.widget_size)),
             KvWidget.margin_right("30px"),
             widgets.Box([resilience_distance_out], layout=shared_layout(width=self.widget_size)),
             space_layout],
            layout=shared_layout(justify_content="space-between"))
        resilience_all_inter.add_class("fix-img")
        return widgets.VBox([resilience_widget, KvWidget.margin_top("10px"), resilience_all_inter],
                            layout=shared_layout(width="100%"))

    def compare_all_panel(self):
        from .component import TabPages
        from .utils import bind_tabs

        diagnose_list = ["Accuracy", "Overfit", "Reliability", "Robustness", "Resilience"]
        builders = {"Accuracy": self.accuracy_panel, "Overfit": self.overfit_panel,
                    "Reliability": self.reliability_panel, "Robustness": self.robustness_panel,
                    "Resilience": self.resilience_panel}
        # The first page is built now, under the progress row; every other page
        # the first time its tab is selected.
        diagnose_dict = TabPages(builders)
        at_open = diagnose_list[:1]
        pro = widgets.IntProgress(value=0, min=0, max=len(at_open), description="Computing comparative statistics:",
                                  style={"description_width": "initial"})
        progress_out = OutputArea()
        captain_out = OutputArea()
        progress_bar = widgets.HBox([progress_out, KvWidget.margin_right("5px"), captain_out],
                                    layout=shared_layout(align_items="center"))
        display(widgets.VBox([KvWidget.margin_top("5px"), progress_bar]))
        with progress_out:
            display(pro)
        for name in at_open:
            with captain_out:
                clear_output()
                display(widgets.HTML("<p>Calculating {}...</p>".format(name)))
            diagnose_dict.build(name)
            pro.value += 1

        toggle_buttons = widgets.ToggleButtons(options=diagnose_list, description="", disabled=False,
                                               button_style="", style={"button_width": "auto"})

        def show_tab(toggle):
            diagnose_dict.show(toggle)

        inter_out = bind_tabs(show_tab, toggle_buttons)
        with progress_out:
            clear_output()
        with captain_out:
            clear_output()
        return widgets.VBox([toggle_buttons, inter_out])
