"""Single-model diagnostics dashboard: one page per diagnostic and a container of all six.

Every page is built anew on each call; its view callbacks are bound with
``interactive_output``, so building a page already runs its diagnostics, and a
control change re-runs only the views bound to that control.  The pages compute
nothing themselves: every figure and table comes from the diagnose service.
"""

import ipywidgets as widgets
import numpy as np
from IPython.display import display, clear_output

from ..utils.page_output import OutputArea
from .utils import expand_colab_cell_height, shown_while_building, table_box
from .component import original_scale_widget, col_align_input_template
from ..utils import KvWidget
from ..utils.shared_looks import shared_layout


class DiagnosePanel:
    # The three accuracy charts drawn as wide as a narrow notebook shows them
    # (about 560 px of output beside JupyterLab's file browser): their tick
    # labels keep 9 px on screen.
    _ACCURACY_FIGSIZE = (8.4, 3.1)

    def __init__(self, diagnose_api=None, platform="jupyter"):
        from ..exceptions import KelvraError

        # Checked before anything is read, so a wrong service gets a clear
        # message instead of an AttributeError half-way through.
        if diagnose_api is None:
            raise KelvraError("DiagnosePanel needs a diagnose service.")
        held = getattr(diagnose_api, "pipeline", None)
        held_data = getattr(held, "dataset", None)
        if (getattr(held, "estimator", None) is None or held_data is None
                or not hasattr(held_data, "scoring") or not hasattr(held_data, "predict_name")):
            raise KelvraError("The diagnostics panel needs a trained model pipeline.")

        self.diagnose_api = diagnose_api
        self.platform = platform
        self.pipeline = diagnose_api.pipeline
        self.dataset = self.pipeline.dataset
        self.task_type = self.dataset.task_type
        self.feature_names = self.pipeline.get_feature_names()
        self.feature_types = self.pipeline.get_feature_types()
        self.target_name = self.pipeline.get_target_name()
        self.scoring = self.dataset.scoring
        # Every page starts its feature and metric dropdowns at a first entry.
        if len(self.feature_names) == 0:
            raise KelvraError("The pipeline has no features.")
        if len(self.scoring) == 0:
            raise KelvraError("The dataset has no metrics.")
        if platform == "colab":
            self.widget_size, self.space_size = "36%", "18%"
        else:
            self.widget_size, self.space_size = "45%", "1%"
        expand_colab_cell_height(platform)

    def accuracy_panel(self):
        from .utils import bind_output

        def accuracy_table():
            res = self.diagnose_api.model_diagnose(show="accuracy_table")
            clear_output()
            res.show_message()
            res.show_data(ndigits=4)

        def accuracy_figure():
            if self.task_type == "classification":
                res = self.diagnose_api.model_diagnose(show="accuracy_plot", figsize=self._ACCURACY_FIGSIZE)
                clear_output()
                res.show_message()
                res.show_figure()

        def residual(show_feature, dataset, original_scale):
            res = self.diagnose_api.model_diagnose(
                show="accuracy_residual", show_feature=show_feature,
                use_test=dataset == "Testing", original_scale=original_scale)
            clear_output()
            res.show_message()
            res.show_figure()

        # Each chooser as wide as its longest choice: a share of a box sized to
        # its content has no width to take a share of.
        res_dataset = widgets.Dropdown(options=["Training", "Testing"], value="Testing", disabled=False,
                                       layout=shared_layout(width="auto", min_width="max-content"))
        all_feature_lis = [self.dataset.predict_name, self.target_name] + self.feature_names
        res_feature_0 = widgets.Dropdown(options=all_feature_lis, value=all_feature_lis[0], disabled=False,
                                         layout=shared_layout(width="auto", min_width="max-content"))
        original_scale_, original_scale_box = original_scale_widget()
        from .component import form_label
        from .utils import _FIGURE_MIN_WIDTH

        # Plain label text: a paragraph's margins ran past the row's height and gave the row a scrollbar.
        dataset_label, axis_label = form_label("Dataset:"), form_label("X-Axis:")
        res_ui0 = widgets.HBox(
            [dataset_label, res_dataset, KvWidget.margin_right("10px"), axis_label, res_feature_0],
            layout=shared_layout(align_items="center", flex_flow="row wrap", height="auto", overflow="visible"))
        residual_width = "50%"
        plot_width = "70%" if self.platform == "colab" else "100%"

        acc_table = bind_output(accuracy_table, {})
        acc_figure = bind_output(accuracy_figure, {})
        residual_figure = bind_output(
            residual, {"show_feature": res_feature_0, "dataset": res_dataset, "original_scale": original_scale_})

        residual_box = widgets.Box([residual_figure])
        residual_section = widgets.VBox(
            [widgets.HTML("<h4>Residual Plot:</h4>"), res_ui0, KvWidget.margin_top("5px"), residual_box])
        plot_widget = widgets.VBox(
            [widgets.Box([acc_table], layout=shared_layout(width=plot_width)),
             widgets.Box([acc_figure], layout=shared_layout(width=plot_width)),
             KvWidget.divider(),
             # Half the page, but never less than a figure keeps readable (nor more than the page).
             widgets.Box([residual_section], layout=shared_layout(
                 width=residual_width, min_width=f"min(100%, {_FIGURE_MIN_WIDTH})")),
             original_scale_box],
            layout=shared_layout(width="100%"))
        plot_widget.add_class("fix-img")
        return plot_widget

    def frailzone_panel(self):
        from .utils import bind_output

        method_dict = {"Histogram slicing": "histogram", "Tree slicing": "tree"}

        def run_frailzone(feature1, feature2, method, threshold, min_samples, use_test, metric, original_scale):
            slice_features = [feature1] if feature2 == "None" or feature2 == feature1 else [feature1, feature2]
            figsize = (8, 8)
            use_test = use_test == "test"
            slice_method = method_dict[method]
            from .component import show_region_view

            show_region_view(frailzone_figure, frailzone_data, lambda: self.diagnose_api.model_diagnose(
                show="frailzone", slice_features=slice_features, slice_method=slice_method,
                threshold=threshold, min_samples=min_samples, use_test=use_test, metric=metric,
                original_scale=original_scale, figsize=figsize))

        # The method's name whole: its column widens rather than cut it in a narrow notebook.
        bi_weekness_approach = widgets.Dropdown(options=["Histogram slicing", "Tree slicing"],
                                                value="Histogram slicing", disabled=False,
                                                layout=shared_layout(width="auto", min_width="max-content"))
        bi_feature_0 = widgets.Dropdown(options=self.feature_names, value=self.feature_names[0], disabled=False,
                                        layout=shared_layout(width="auto"))
        bi_feature_1 = widgets.Dropdown(options=["None"] + self.feature_names, value="None", disabled=False,
                                        layout=shared_layout(width="auto"))
        metric_list = list(self.scoring.keys())
        metric_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], disabled=False,
                                         layout=shared_layout(width="auto"))
        bi_thres = widgets.BoundedFloatText(value=1.2, min=0, max=100, step=0.1, disabled=False,
                                            style={"description_width": "initial"},
                                            layout=shared_layout(width="auto"))
        n_test = self.pipeline.get_data(test=True)[0].shape[0]
        # At least 1: tree slicing refuses 0, and the page offers no value its call refuses.
        min_samples_default = max(1, min(20, int(np.round(n_test / 50))))
        bi_sup = widgets.BoundedIntText(value=min_samples_default, min=1, max=10000, disabled=False,
                                        style={"description_width": "initial"},
                                        layout=shared_layout(width="auto"))
        bi_use_test = widgets.Dropdown(options=["train", "test"], value="train", disabled=False,
                                       layout=shared_layout(width="auto"))

        method_label = widgets.HTML("Method:")
        feature1_label = widgets.HTML("Feature 1:")
        threshold_label = widgets.HTML("Threshold:")
        feature2_label = widgets.HTML("Feature 2:")
        sup_label = widgets.HTML("Min Sample:")
        dataset_label = widgets.HTML("Dataset:")
        metric_label = widgets.HTML("Metric:")

        frailzone_widget = col_align_input_template(
            cols_elements=[[feature1_label, method_label, dataset_label],
                           [bi_feature_0, bi_weekness_approach, bi_use_test],
                           KvWidget.margin_right,
                           [feature2_label, threshold_label, metric_label],
                           [bi_feature_1, bi_thres, metric_widget],
                           KvWidget.margin_right,
                           [sup_label],
                           [bi_sup]],
            cols_width=["70px", "15%", "10px", "70px", "15%", "10px", "80px", "15%"])
        original_scale, original_scale_box = original_scale_widget()
        frailzone_figure = OutputArea()
        frailzone_data = OutputArea()
        bind_output(run_frailzone, {
            "feature1": bi_feature_0, "feature2": bi_feature_1, "method": bi_weekness_approach,
            "metric": metric_widget, "threshold": bi_thres, "min_samples": bi_sup,
            "use_test": bi_use_test, "original_scale": original_scale}, frailzone_figure)
        frailzone_results = self.figure_beside_table(frailzone_figure, frailzone_data)
        return widgets.VBox([frailzone_widget, KvWidget.margin_top("10px"), frailzone_results, original_scale_box],
                            layout=shared_layout(width="100%"))

    def figure_beside_table(self, figure, table):
        """A region view's figure with its table to the right, or below it when the row is too narrow.

        The table takes the width of its columns: squeezed into a fixed share of
        the row, its last columns ("Gap") would sit out of sight in a scroll box.
        """

        return widgets.HBox([widgets.Box([figure], layout=shared_layout(width=self.widget_size)),
                             KvWidget.margin_right("30px"), table_box([KvWidget.margin_top("40px"), table])],
                            layout=shared_layout(flex_flow="row wrap"))

    def overfit_panel(self):
        from .utils import bind_output

        method_dict = {"Histogram slicing": "histogram"}

        def run_overfit(feature1, feature2, method, threshold, min_samples, metric, original_scale):
            figsize = (8, 8)
            slice_features = [feature1] if feature2 == "None" or feature2 == feature1 else [feature1, feature2]
            slice_method = method_dict[method]
            from .component import show_region_view

            show_region_view(overfit_figure, overfit_data, lambda: self.diagnose_api.model_diagnose(
                show="overfit", slice_features=slice_features, slice_method=slice_method,
                threshold=threshold, min_samples=min_samples, metric=metric,
                original_scale=original_scale, figsize=figsize))

        bi_weakness_approach = widgets.Dropdown(options=["Histogram slicing"], value="Histogram slicing",
                                                disabled=False,
                                                layout=shared_layout(width="auto", min_width="max-content"))
        bi_feature_0 = widgets.Dropdown(options=self.feature_names, value=self.feature_names[0], disabled=False,
                                        layout=shared_layout(width="auto"))
        bi_feature_1 = widgets.Dropdown(options=["None"] + self.feature_names, value="None", disabled=False,
                                        layout=shared_layout(width="auto"))
        metric_list = list(self.scoring.keys())
        metric_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], disabled=False,
                                         layout=shared_layout(width="auto"))
        bi_thres = widgets.BoundedFloatText(value=1.2, min=0, max=10000, step=0.1, disabled=False,
                                            style={"description_width": "initial"},
                                            layout=shared_layout(width="auto"))
        n_test = self.pipeline.get_data(test=True)[0].shape[0]
        sup_value = min(20, int(np.round(n_test / 50)))
        bi_sup = widgets.BoundedIntText(value=sup_value, min=0, max=10000, disabled=False,
                                        style={"description_width": "initial"},
                                        layout=shared_layout(width="auto"))

        method_label = widgets.HTML("Method:")
        feature1_label = widgets.HTML("Feature 1:")
        threshold_label = widgets.HTML("Threshold:")
        feature2_label = widgets.HTML("Feature 2:")
        sup_label = widgets.HTML("Min Sample:")
        metric_label = widgets.HTML("Metric:")

        overfit_widget = col_align_input_template(
            cols_elements=[[feature1_label, method_label, metric_label],
                           [bi_feature_0, bi_weakness_approach, metric_widget],
                           KvWidget.margin_right,
                           [feature2_label, threshold_label],
                           [bi_feature_1, bi_thres],
                           KvWidget.margin_right,
                           [sup_label],
                           [bi_sup]],
            cols_width=["70px", "15%", "10px", "70px", "15%", "10px", "80px", "15%"])
        original_scale, original_scale_box = original_scale_widget()
        overfit_figure = OutputArea()
        overfit_data = OutputArea()
        bind_output(run_overfit, {
            "feature1": bi_feature_0, "feature2": bi_feature_1, "method": bi_weakness_approach,
            "threshold": bi_thres, "min_samples": bi_sup, "metric": metric_widget,
            "original_scale": original_scale}, overfit_figure)
        overfit_results = self.figure_beside_table(overfit_figure, overfit_data)
        return widgets.VBox([overfit_widget, KvWidget.margin_top("10px"), overfit_results, original_scale_box],
                            layout=shared_layout(width="100%"))

    def reliability_panel(self):
        from .utils import bind_output

        def error_rate(inverse_alpha):
            # Only a regression's intervals have an error rate: a classifier's views take none.
            return {"alpha": 1 - inverse_alpha} if self.task_type == "regression" else {}

        def reliability_distance(inverse_alpha, threshold_ratio, distance_metric):
            res = self.diagnose_api.model_diagnose(show="reliability_distance", **error_rate(inverse_alpha),
                                                   threshold=threshold_ratio, distance_metric=distance_metric)
            clear_output()
            res.show_message()
            res.show_figure()

        def reliability_perf(inverse_alpha, bins):
            res = self.diagnose_api.model_diagnose(show="reliability_perf", **error_rate(inverse_alpha),
                                                   bins=bins)
            clear_output()
            res.show_message()
            res.show_figure()

        def reliability_calibration():
            res = self.diagnose_api.model_diagnose(show="reliability_calibration")
            clear_output()
            res.show_message()
            res.show_figure()

        def reliability_table(inverse_alpha):
            res = self.diagnose_api.model_diagnose(show="reliability_table", **error_rate(inverse_alpha))
            clear_output()
            res.show_message()
            res.show_figure()

        def reliability_marginal(inverse_alpha, show_feature, bins, threshold_ratio, original_scale):
            res = self.diagnose_api.model_diagnose(
                show="reliability_marginal", **error_rate(inverse_alpha), show_feature=show_feature, bins=bins,
                threshold=threshold_ratio, original_scale=original_scale)
            clear_output()
            res.show_message()
            res.show_figure()

        style = {"description_width": "initial"}
        sig_level = widgets.BoundedFloatText(value=0.9, min=0, max=1, step=0.01, disabled=False, style=style,
                                             layout=shared_layout(width="auto"))
        threshold_ratio_widget = widgets.BoundedFloatText(value=1.1, min=0.1, max=100, step=0.1, disabled=False,
                                                          style=style, layout=shared_layout(width="auto"))
        show_feature = widgets.Dropdown(options=self.feature_names, value=self.feature_names[0], disabled=False,
                                        layout=shared_layout(width="auto"))
        distance_metric_widget = widgets.Dropdown(options=["PSI", "WD1", "KS"], value="PSI", disabled=False,
                                                  layout=shared_layout(width="auto"))
        bins_widget = widgets.BoundedIntText(value=10, min=1, max=100, step=1, disabled=False, style=style,
                                             layout=shared_layout(width="auto"))

        level_label = widgets.HTML("Expected Coverage:")
        feature_label = widgets.HTML("Feature:")
        bins_label = widgets.HTML("Bins:")
        threshold_label = widgets.HTML("Bandwidth Threshold:")
        distance_metric_label = widgets.HTML("Distance Metric:")

        reliability_widget = col_align_input_template(
            cols_elements=[[level_label, threshold_label],
                           [sig_level, threshold_ratio_widget],
                           KvWidget.margin_right,
                           [feature_label, distance_metric_label],
                           [show_feature, distance_metric_widget],
                           KvWidget.margin_right,
                           [bins_label],
                           [bins_widget]],
            cols_width=["140px", "15%", "10px", "120px", "15%", "10px", "90px", "15%"])
        original_scale, original_scale_box = original_scale_widget()

        distance_controls = {"inverse_alpha": sig_level, "threshold_ratio": threshold_ratio_widget,
                             "distance_metric": distance_metric_widget}
        marginal_controls = {"inverse_alpha": sig_level, "threshold_ratio": threshold_ratio_widget,
                             "show_feature": show_feature, "bins": bins_widget, "original_scale": original_scale}
        if self.task_type == "regression":
            reliability_name = widgets.HTML("<h4>Conformal Prediction:</h4>")
            reliability_interactive = bind_output(reliability_distance, distance_controls)
            reliability_result = bind_output(reliability_table, {"inverse_alpha": sig_level})
            reliability_single = bind_output(reliability_marginal, marginal_controls)
            reliability_right = widgets.VBox([reliability_interactive, reliability_result])
            space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
            reliability_int_all = widgets.HBox(
                [widgets.Box([reliability_single], layout=shared_layout(width=self.widget_size)),
                 KvWidget.margin_right("30px"),
                 widgets.Box([reliability_right], layout=shared_layout(width=self.widget_size)),
                 space_layout],
                layout=shared_layout(width="100%", justify_content="space-between"))
        else:
            sig_level.disabled = True
            reliability_name = widgets.HTML("")
            reliability_interactive = bind_output(reliability_distance, distance_controls)
            reliability_perf_out = bind_output(
                reliability_perf, {"inverse_alpha": sig_level, "bins": bins_widget})
            reliability_calibration_out = bind_output(reliability_calibration, {})
            reliability_single = bind_output(reliability_marginal, marginal_controls)
            reliability_left = widgets.VBox([reliability_perf_out, reliability_calibration_out])
            reliability_right = widgets.VBox([reliability_single, reliability_interactive])
            space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
            reliability_int_all = widgets.HBox(
                [widgets.Box([reliability_left], layout=shared_layout(width=self.widget_size)),
                 KvWidget.margin_right("30px"),
                 widgets.Box([reliability_right], layout=shared_layout(width=self.widget_size)),
                 space_layout],
                layout=shared_layout(width="100%", justify_content="space-between"))
        reliability_int_all.add_class("fix-img")
        return widgets.VBox([reliability_name, reliability_widget, KvWidget.margin_top("10px"),
                             reliability_int_all, original_scale_box],
                            layout=shared_layout(width="100%"))

    def robustness_panel(self):
        from .utils import bind_output

        # Shared with the comparison dashboard's robustness page; imported here
        # so that this module binds only the names its pages are written with.
        from .component import method_follows_feature, perturb_arguments, robustness_controls

        def robustness_perf(perturb_features, perturb_method, perturb_size, metric):
            perturb_features, perturb_method = perturb_arguments(perturb_features, perturb_method)
            res = self.diagnose_api.model_diagnose(
                show="robustness_perf", perturb_features=perturb_features, perturb_method=perturb_method,
                perturb_size=perturb_size, metric=metric)
            clear_output()
            res.show_message()
            res.show_figure()

        def robustness_perf_worst(perturb_features, perturb_method, perturb_size, alpha, metric):
            perturb_features, perturb_method = perturb_arguments(perturb_features, perturb_method)
            res = self.diagnose_api.model_diagnose(
                show="robustness_perf_worst", perturb_features=perturb_features, perturb_method=perturb_method,
                perturb_size=perturb_size, alpha=alpha, metric=metric)
            clear_output()
            res.show_message()
            res.show_figure()

        controls = robustness_controls(self.feature_names, self.scoring)
        follow = method_follows_feature(controls.method, self.feature_names, self.feature_types)

        def show_relate(perturb_features):
            follow(perturb_features)

        bind_output(show_relate, {"perturb_features": controls.features})
        robust_interactive = bind_output(robustness_perf, {
            "perturb_features": controls.features, "perturb_method": controls.method,
            "perturb_size": controls.size, "metric": controls.metric})
        robust_resi = bind_output(robustness_perf_worst, {
            "perturb_method": controls.method, "perturb_features": controls.features,
            "perturb_size": controls.size, "alpha": controls.ratio, "metric": controls.metric})
        space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
        robust_result = widgets.HBox(
            [widgets.Box([robust_interactive], layout=shared_layout(width=self.widget_size)),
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

        def ratio_keyword(method, alpha):
            return {"n_clusters": alpha} if method == "worst-cluster" else {"alpha": alpha}

        def resilience_shift_density(method, immu_feature, show_feature, alpha, metric, original_scale):
            res = self.diagnose_api.model_diagnose(
                show="resilience_shift_density", resilience_method=method, immu_feature=immu_feature,
                **ratio_keyword(method, alpha), metric=metric, show_feature=show_feature,
                original_scale=original_scale)
            clear_output()
            res.show_message()
            res.show_figure()

        def resilience_shift_histogram(method, immu_feature, show_feature, alpha, metric, original_scale):
            res = self.diagnose_api.model_diagnose(
                show="resilience_shift_histogram", resilience_method=method, immu_feature=immu_feature,
                **ratio_keyword(method, alpha), metric=metric, show_feature=show_feature,
                original_scale=original_scale)
            clear_output()
            res.show_message()
            res.show_figure()

        def resilience_distance(method, immu_feature, alpha, metric, psi_buckets, distance_metric):
            psi_buckets = {"Uniform": "uniform", "Quantile": "quantile"}.get(psi_buckets, psi_buckets)
            res = self.diagnose_api.model_diagnose(
                show="resilience_distance", resilience_method=method, immu_feature=immu_feature,
                **ratio_keyword(method, alpha), metric=metric, psi_buckets=psi_buckets,
                distance_metric=distance_metric)
            clear_output()
            res.show_message()
            res.show_figure()

        def resilience_perf(immu_feature, metric, method):
            res = self.diagnose_api.model_diagnose(
                show="resilience_perf", resilience_method=method, immu_feature=immu_feature, metric=metric)
            clear_output()
            res.show_message()
            res.show_figure()

        def worst_ratios():
            return [float(np.round(k * 0.1, 2)) for k in range(1, 10)]

        auto = {"disabled": False}
        sample_feature_widget = widgets.Dropdown(options=["None"] + self.feature_names, value="None", **auto,
                                                 layout=shared_layout(width="auto"))
        show_feature_widget = widgets.Dropdown(options=self.feature_names, value=self.feature_names[0], **auto,
                                               layout=shared_layout(width="auto"))
        psi_method_widget = widgets.Dropdown(options=["Uniform", "Quantile"], value="Uniform", **auto,
                                             layout=shared_layout(width="auto"))
        metric_list = list(self.scoring.keys())
        metric_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], **auto,
                                         layout=shared_layout(width="auto"))
        distance_metric_widget = widgets.Dropdown(options=["PSI", "WD1", "KS"], value="PSI", **auto,
                                                  layout=shared_layout(width="auto"))
        alpha_widgets = widgets.Dropdown(options=worst_ratios(), value=0.2, **auto,
                                         layout=shared_layout(width="auto"))
        resilience_method = widgets.Dropdown(
            options=["worst-sample", "outer-sample", "worst-cluster", "hard-sample"], value="worst-sample", **auto,
            layout=shared_layout(width="auto"))

        level_label = widgets.HTML("Worst Ratio:")
        sample_f_label = widgets.HTML("Immutable Feature:")
        show_f_label = widgets.HTML("Plot Feature:")
        metric_label = widgets.HTML("Metric:")
        method_label = widgets.HTML("Method:")
        psi_method_label = widgets.HTML("PSI Buckets:")
        distance_metric_label = widgets.HTML("Distance Metric:")

        # The ratio follows the method: the views reading both run once a switch, after it has settled.
        settling = Settling()
        show_relate = ratio_follows_method(settling, level_label, sample_feature_widget, alpha_widgets,
                                           range(10, 0, -1), worst_ratios)

        resilience_widget = col_align_input_template(
            cols_elements=[[method_label, metric_label, distance_metric_label],
                           [resilience_method, metric_widget, distance_metric_widget],
                           KvWidget.margin_right,
                           [sample_f_label, show_f_label],
                           [sample_feature_widget, show_feature_widget],
                           KvWidget.margin_right,
                           [level_label, psi_method_label],
                           [alpha_widgets, psi_method_widget]],
            cols_width=["120px", "15%", "10px", "120px", "15%", "10px", "90px", "15%"])
        original_scale_, original_scale_box = original_scale_widget()

        bind_output(show_relate, {"method": resilience_method})
        resilience_interactive = bind_output(resilience_perf, {
            "method": resilience_method, "immu_feature": sample_feature_widget, "metric": metric_widget})
        shift_controls = {"method": resilience_method, "immu_feature": sample_feature_widget,
                          "alpha": alpha_widgets, "show_feature": show_feature_widget,
                          "metric": metric_widget, "original_scale": original_scale_}
        resilience_test_worst_density = bind_output(settling.quiet(resilience_shift_density), dict(shift_controls))
        resilience_test_worst_histogram = bind_output(settling.quiet(resilience_shift_histogram),
                                                      dict(shift_controls))
        resilience_all_distance = bind_output(settling.quiet(resilience_distance), {
            "method": resilience_method, "immu_feature": sample_feature_widget, "alpha": alpha_widgets,
            "metric": metric_widget, "psi_buckets": psi_method_widget,
            "distance_metric": distance_metric_widget})

        resilience_right = widgets.VBox([resilience_test_worst_histogram, resilience_interactive])
        resilience_left = widgets.VBox([resilience_test_worst_density, resilience_all_distance])
        space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
        resilience_out = widgets.HBox(
            [widgets.Box([resilience_left], layout=shared_layout(width=self.widget_size)),
             KvWidget.margin_right("30px"),
             widgets.Box([resilience_right], layout=shared_layout(width=self.widget_size)),
             space_layout],
            layout=shared_layout(justify_content="space-between"))
        resilience_all = widgets.Box(
            [resilience_widget, KvWidget.margin_top("20px"), resilience_out, original_scale_box],
            layout=shared_layout(display="flex", flex_flow="column", justify_content="space-between",
                                  width="100%"))
        resilience_all.add_class("fix-img")
        return resilience_all

    def diagnose_all_panel(self):
        from .component import TabPages
        from .utils import bind_tabs

        diagnose_list = ["Accuracy", "FrailZone", "Overfit", "Reliability", "Robustness", "Resilience"]
        builders = {"Accuracy": self.accuracy_panel, "FrailZone": self.frailzone_panel,
                    "Overfit": self.overfit_panel, "Reliability": self.reliability_panel,
                    "Robustness": self.robustness_panel, "Resilience": self.resilience_panel}

        def select_checkup_board(panel_name):
            builder = builders.get(panel_name) if isinstance(panel_name, str) else None
            return None if builder is None else builder()

        # The first page is built now, under the progress row; every other page
        # the first time its tab is selected.
        diagnose_dict = TabPages({name: (lambda name=name: select_checkup_board(name)) for name in diagnose_list})
        at_open = diagnose_list[:1]
        pro = widgets.IntProgress(value=0, min=0, max=len(at_open), description="Diagnosing:")
        progress_out = OutputArea()
        captain_out = OutputArea()
        info_msg = widgets.HBox([progress_out, KvWidget.margin_right("5px"), captain_out],
                                layout=shared_layout(align_items="center"), _dom_classes=["no-margin"])
        with shown_while_building(info_msg):
            with progress_out:
                display(pro)
            for name in at_open:
                with captain_out:
                    clear_output()
                    display(widgets.HTML("<p>Calculating " + name + "...</p>"))
                diagnose_dict.build(name)
                pro.value += 1
            with progress_out:
                clear_output()
            with captain_out:
                clear_output()

        toggle_buttons = widgets.ToggleButtons(options=diagnose_list, description="", disabled=False,
                                               button_style="", style={"button_width": "auto"},
                                               _dom_classes=["narrow-tab"])

        def show_tab(toggle):
            diagnose_dict.show(toggle)

        inter_out = bind_tabs(show_tab, toggle_buttons)
        return widgets.VBox([toggle_buttons, inter_out])
