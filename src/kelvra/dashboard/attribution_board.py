"""Explanation dashboard: a global page (importance, one- and two-feature PDP and ALE) and a
local page (LIME and SHAP of one sample) behind two toggle buttons.

Every view is a callback bound with ``interactive_output``: building a page
runs its views once, and a control change reruns the views bound to it.  The
pages compute nothing themselves; every figure comes from the explanation
service.  While a view computes, its area says so; the service's own drawing
is then cleared and the result's message and figure are shown once.
"""

import ipywidgets as widgets
from IPython.display import display, clear_output

from ..utils.page_output import OutputArea
from .utils import bind_output, bind_tabs, expand_colab_cell_height, show_running, show_view
from .component import original_scale_widget
from ..utils import KvWidget
from ..utils.shared_looks import shared_layout


class ExplainPanel:
    def __init__(self, attribution_service=None, platform="jupyter"):
        self.attribution_service = attribution_service
        self.platform = platform
        self.space_style = "space-between"
        if platform == "colab":
            self.widget_size = "38%"
            self.space_size = "18%"
        else:
            self.widget_size = "45%"
            self.space_size = "1%"
        expand_colab_cell_height(platform)

    # ------------------------------------------------------------ local page
    def local_panel(self):
        def lime_explain(sample_id, centered=True, original_scale=False):
            show_view("Calculating LIME...", lambda: self.attribution_service.model_explain(
                show="lime", sample_id=sample_id, centered=centered, original_scale=original_scale))

        def shap_explain(sample_id, original_scale=False):
            show_view("Calculating SHAP...", lambda: self.attribution_service.model_explain(
                show="shap_waterfall", sample_id=sample_id, original_scale=original_scale))

        ex_index = widgets.BoundedIntText(value=0, min=0, max=10000, disabled=False,
                                          style={"description_width": "initial"},
                                          layout=shared_layout(width="30%"))
        # Never narrower than its text: squeezed by a narrow page it broke onto two lines.
        index_label = widgets.HTML("<p>Sample Index:</p>", layout=shared_layout(min_width="max-content"))
        ui0 = widgets.HBox([index_label, KvWidget.margin_right("5px"), ex_index],
                           layout=shared_layout(width="50%", align_items="center"))

        centered_label = widgets.HTML("Centered:")
        centered_widget = widgets.Checkbox(value=True, indent=False)
        fake_centered = widgets.Checkbox(disabled=True, value=True, indent=False)
        original_scale, original_scale_box = original_scale_widget()

        lime_ui = widgets.HBox([centered_label, centered_widget],
                               layout=shared_layout(width="100%", justify_content="flex-start"))
        shap_ui = widgets.HBox([centered_label, fake_centered],
                               layout=shared_layout(width="100%", justify_content="flex-start"))

        lime_name = widgets.HTML('<h4 style="margin-bottom: 0px">LIME:</h4>')
        lime_out0 = bind_output(lime_explain, {"sample_id": ex_index, "centered": centered_widget,
                                               "original_scale": original_scale})
        lime_explain_all = widgets.VBox([lime_name, KvWidget.margin_top("10px"), lime_ui, lime_out0],
                                        layout=shared_layout(width=self.widget_size))

        shap_name = widgets.HTML('<h4 style="margin-bottom: 0px">SHAP:</h4>')
        shap_out0 = bind_output(shap_explain, {"sample_id": ex_index,
                                               "original_scale": original_scale})
        shap_explain_all = widgets.VBox([shap_name, KvWidget.margin_top("15px"), shap_ui, shap_out0],
                                        layout=shared_layout(width=self.widget_size))

        space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
        graphs = widgets.HBox([lime_explain_all, KvWidget.margin_right("30px"), shap_explain_all, space_layout],
                              layout=shared_layout(justify_content=self.space_style))
        local_all = widgets.VBox([ui0, KvWidget.margin_top("10px"), graphs, original_scale_box],
                                 layout=shared_layout(justify_content=self.space_style))
        local_all.add_class("checkbox-center")
        return local_all

    # ------------------------------------------------------------ global page
    def global_panel(self):
        ex_vi_output = OutputArea()
        res = None
        failure = None
        with ex_vi_output:
            # The area is only shown with the page: an error of the importance
            # run is carried out of it and raised below, not left hidden there.
            try:
                show_running("Calculating the variable importance...")
                res = self.attribution_service.model_explain(show="pfi")
            except Exception as exc:
                failure = exc
            else:
                clear_output()
                res.show_message()
                res.show_figure()
        if failure is not None:
            raise failure

        space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
        vi_box = widgets.Box([ex_vi_output], layout=shared_layout(width=self.widget_size))
        space_vi = widgets.Box(layout=shared_layout(width=self.widget_size))
        vi_all = widgets.VBox(
            [widgets.HBox([vi_box, space_vi, space_layout], layout=shared_layout(justify_content=self.space_style))],
            layout=shared_layout(height="30%"))
        if res.msg is not None:
            # The service reported why there is no importance (the area shows
            # it): there are no features to choose and no effects to draw.
            global_all = widgets.VBox([vi_all], layout=shared_layout(justify_content=self.space_style))
            global_all.add_class("fix-img")
            return global_all

        feature_lis = res.data["Feature Name"].iloc[::-1].tolist()
        fea0 = feature_lis[0]
        fea1 = feature_lis[1] if len(feature_lis) > 1 else feature_lis[0]

        uni_feature_0 = widgets.Dropdown(options=feature_lis, value=fea0, description="Feature 1:", disabled=False,
                                         style={"description_width": "initial"})
        bi_feature_0 = widgets.Dropdown(options=feature_lis, value=fea0, description="Feature 1:", disabled=False,
                                        style={"description_width": "initial"})
        bi_feature_1 = widgets.Dropdown(options=feature_lis, value=fea1, description="Feature 2:", disabled=False,
                                        style={"description_width": "initial"})

        original_scale_uni_label = widgets.Box([widgets.HTML("Shown in original scale:")],
                                               layout=shared_layout(width="80%", max_width="160px"))
        original_scale_bi_label = widgets.Box([widgets.HTML("Shown in original scale:")],
                                              layout=shared_layout(width="80%", max_width="160px"))
        original_scale_uni = widgets.Checkbox(value=False, indent=False, layout=shared_layout(width="auto"))
        # A label and its check box never narrower than they are: a share of a
        # narrow page would cut the box and wrap the label.  A check box as
        # wide as its square: at the front end's width of a text box its row
        # would run past a narrow page.
        whole = {"min_width": "max-content"}
        original_scale_uni_ = widgets.Box([original_scale_uni], layout=shared_layout(width="20%", **whole))
        original_scale_bi = widgets.Checkbox(value=False, indent=False, layout=shared_layout(width="auto"))
        original_scale_bi_ = widgets.Box([original_scale_bi], layout=shared_layout(width="20%", **whole))
        original_scale_uni_box = widgets.HBox(
            [widgets.HBox([original_scale_uni_label, original_scale_uni_],
                          layout=shared_layout(width="20%", **whole))],
            layout=shared_layout(justify_content="flex-start"))
        original_scale_bi_box = widgets.HBox(
            [widgets.HBox([original_scale_bi_label, original_scale_bi_], layout=shared_layout(width="40%", **whole))],
            layout=shared_layout(justify_content="flex-start"))

        sliced_label = widgets.Box([widgets.HTML("Sliced:")], layout=shared_layout(width="80%", max_width="60px"))
        sliced_widget = widgets.Checkbox(value=False, indent=False, layout=shared_layout(width="auto"))
        sliced_ = widgets.Box([sliced_widget], layout=shared_layout(width="20%", **whole))
        sliced_box = widgets.HBox([widgets.HBox([sliced_label, sliced_], layout=shared_layout(width="40%", **whole))],
                                  layout=shared_layout(justify_content="flex-start"))
        setting_hbox = widgets.HBox([original_scale_bi_box, sliced_box],
                                    layout=shared_layout(justify_content="space-around", width="90%"))

        def effect_view(show, running_text):
            def explain(feature0, feature1=None, original_scale=False, sliced=False):
                if feature1 is None:
                    features = {"uni_feature": feature0}
                else:
                    features = {"bi_features": [feature0, feature1]}
                show_view(running_text, lambda: self.attribution_service.model_explain(
                    show=show, **features, original_scale=original_scale, sliced_line=sliced))
            return explain

        explain_pdp = effect_view("pdp", "Calculating the partial dependence...")
        explain_ale = effect_view("ale", "Calculating the accumulated local effects...")

        pdp_uni_up = widgets.HBox([uni_feature_0, KvWidget.margin_right("10px")])
        pdp_uni_down = bind_output(explain_pdp, {"feature0": uni_feature_0,
                                                 "original_scale": original_scale_uni})
        pdp_explain_01 = widgets.VBox([pdp_uni_up, KvWidget.margin_top("5px"), pdp_uni_down],
                                      layout=shared_layout(width=self.widget_size))

        ale_uni_up = widgets.HBox(layout=shared_layout(height="25px"))
        ale_uni_down = bind_output(explain_ale, {"feature0": uni_feature_0,
                                                 "original_scale": original_scale_uni})
        ale_explain_01 = widgets.VBox([ale_uni_up, KvWidget.margin_top("10px"), ale_uni_down],
                                      layout=shared_layout(width=self.widget_size))

        pdp_bi_up = widgets.HBox([bi_feature_0, KvWidget.margin_right("5px"), bi_feature_1,
                                  KvWidget.margin_right("15px")],
                                 layout=shared_layout(width="100%", align_items="center"))
        bi_controls = {"feature0": bi_feature_0, "feature1": bi_feature_1, "original_scale": original_scale_bi,
                       "sliced": sliced_widget}
        pdp_bi_down = bind_output(explain_pdp, bi_controls)
        pdp_explain_02 = widgets.VBox([pdp_bi_up, KvWidget.margin_top("5px"), pdp_bi_down],
                                      layout=shared_layout(width=self.widget_size))

        ale_bi_up = widgets.HBox(layout=shared_layout(height="25px"))
        ale_bi_down = bind_output(explain_ale, dict(bi_controls))
        ale_explain_02 = widgets.VBox([ale_bi_up, KvWidget.margin_top("10px"), ale_bi_down],
                                      layout=shared_layout(width=self.widget_size))

        uni_all_name = widgets.VBox([widgets.HTML("<h4>Univariate:</h4>"),
                                     widgets.Box(layout=shared_layout(height="10px"))])
        uni_row = widgets.HBox([pdp_explain_01, KvWidget.margin_right("30px"), ale_explain_01, space_layout],
                               layout=shared_layout(justify_content=self.space_style))
        uni_explain_all = widgets.VBox([uni_all_name, uni_row, original_scale_uni_box],
                                       layout=shared_layout(height="30%"))

        bi_all_name = widgets.VBox([widgets.HTML("<h4>Bivariate:</h4>"),
                                    widgets.Box(layout=shared_layout(height="10px"))])
        bi_row = widgets.HBox([pdp_explain_02, KvWidget.margin_right("20px"), ale_explain_02, space_layout],
                              layout=shared_layout(justify_content=self.space_style))
        bi_explain_all = widgets.VBox([bi_all_name, bi_row, setting_hbox], layout=shared_layout(height="30%"))

        global_all = widgets.VBox([vi_all, KvWidget.divider(), uni_explain_all, KvWidget.divider(), bi_explain_all],
                                  layout=shared_layout(justify_content=self.space_style))
        global_all.add_class("fix-img")
        return global_all

    # ------------------------------------------------------------ container
    def explain_all_panel(self):
        from .component import TabPages

        def global_page():
            page = self.global_panel()
            page.add_class("fix-img")
            return page

        def local_page():
            page = self.local_panel()
            page.add_class("fix-img")
            return page

        # The global page is built now, under the progress row; the local page
        # the first time its tab is selected.
        pages = TabPages({"Global-Explainability": global_page, "Local-Explainability": local_page})
        pro = widgets.IntProgress(value=0, min=0, max=3, description="Calculating post-hoc statistics:",
                                  style={"description_width": "initial"})
        progress_out = OutputArea()
        captain_out = OutputArea()
        progress_bar = widgets.HBox([progress_out, KvWidget.margin_right("5px"), captain_out],
                                    layout=shared_layout(align_items="center"))
        display(widgets.VBox([KvWidget.margin_top("10px"), progress_bar]))
        with progress_out:
            display(pro)
        with captain_out:
            clear_output()
            display(widgets.HTML("<p>Calculating global explainability...</p>"))
        pages.build("Global-Explainability")
        pro.value = 1
        with progress_out:
            clear_output()
        with captain_out:
            clear_output()

        toggle_buttons = widgets.ToggleButtons(options=["Global-Explainability", "Local-Explainability"],
                                               description="", disabled=False, button_style="",
                                               style={"button_width": "auto"})  # each title as wide as its text

        def show_tab(toggle):
            if toggle not in pages.builders:
                return "Unsupported toggle"
            pages.show(toggle, wrap=False)

        inter_out = bind_tabs(show_tab, toggle_buttons)
        explain_all = widgets.VBox([toggle_buttons, KvWidget.margin_top("10px"), inter_out])
        return explain_all


__all__ = ["ExplainPanel"]
