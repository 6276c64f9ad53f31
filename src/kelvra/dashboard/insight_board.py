"""Interpretation dashboard: what one fitted interpretable model has learnt, in one card.

``InterpretPanel(insight_service, platform).interpret_all_panel()`` builds a
card with a global page (importance, main and pairwise effects, or the tree
views, by model type), a local page (one training sample explained) and, for
the ReLU network only, a summary page of its local linear models.

The panel computes nothing itself: every view asks the interpretation service
for a result with keyword arguments and shows that result's message, then its
figure (or table).  Each view asks *before* clearing its area, so what the
service's plotting displayed while it worked is wiped and the area ends up
holding the result once.  Views are bound with ``interactive_output``, so
building a page already makes the first request of each view.
"""

import numpy as np
import ipywidgets as widgets
from IPython.display import display, clear_output

from ..utils.page_output import OutputArea
from .utils import expand_colab_cell_height
from .utils import wide_canvas as _wide_canvas
from .component import original_scale_widget
from ..utils import KvWidget
from ..utils.shared_looks import change_look, shared_layout
from ..models import get_model_name
from ..config import INSIGHT_BOARD_SETTING

# The FIGS heat map is shown below its diagram at the page's width: drawn no
# wider than the output area of a 1000 px window with JupyterLab's file browser
# open (~560 px at 100 dpi), it is shown at its drawn size, tick labels legible.
_HEATMAP_FIGSIZE = (5.4, 2.7)
# Tree diagrams are drawn as wide as their node boxes need (no size given): a
# diagram of the depth the page opens with then fits the output area with its
# root in view, and a deeper one scrolls sideways in its wide canvas.
_DIAGRAM_FIGSIZE = None
# The ReLU network's weight violins share their row with the summary table:
# drawn at the ~500 px the page gives them, not scaled down from 800.
_LLM_VIOLIN_FIGSIZE = (5.0, 4.0)


def _board_setting(model_name):
    """The optional sections of ``model_name``; a model the panel has no layout for is refused."""
    if model_name not in INSIGHT_BOARD_SETTING:
        from ..exceptions import KelvraError

        raise KelvraError(f"{model_name} is not supported by the interpretation panel.")
    return INSIGHT_BOARD_SETTING[model_name]


def _tree_option_text(index, importance):
    """How tree ``index`` of a sum of trees is offered: "3 (12.5%)"."""
    # float() first: under numpy 2 the repr of a numpy float names its type.
    return f"{index} ({float(np.round(importance[index] * 100, 2))!r}%)"


def _tree_number(option_text):
    """The tree number an option text starts with."""
    return int(option_text.split(" (", 1)[0])


def _names_or_none(unp, attribute):
    # An interpreter may not offer a list at all; a read that fails counts as absent.
    try:
        return getattr(unp, attribute)
    except Exception:
        return None


def _initial_style():
    return {"description_width": "initial"}


class InterpretPanel:
    def __init__(self, insight_service=None, platform="jupyter"):
        # Checked before anything is read, so a missing service gets a clear
        # message instead of an AttributeError.
        if insight_service is None or getattr(getattr(insight_service, "pipeline", None), "estimator",
                                              None) is None:
            from ..exceptions import KelvraError

            raise KelvraError("InterpretPanel needs an interpretation service over a fitted model.")
        self.insight_service = insight_service
        self.platform = platform
        self.pipeline = insight_service.pipeline
        self.model_name = get_model_name(self.pipeline.estimator)
        if platform == "colab":
            self.widget_size, self.space_size = "36%", "18%"
        else:
            self.widget_size, self.space_size = "45%", "1%"
        self.space_style = "space-between"
        expand_colab_cell_height(platform)
        self.inter_figsize = None
        self.main_figsize = None

    # ------------------------------------------------------------ importance
    def vi_panel(self, space_layout):
        """Feature importance on the left; the model's second importance view on the right."""
        from .utils import bind_output

        vi_output = OutputArea()
        fea = []
        widget_ui = None
        if self.model_name == "glm":
            def show_ei(feature):
                res = self.insight_service.model_interpret(show="glm_coef_plot", uni_feature=feature,
                                                           figsize=(8, 6))
                clear_output()
                res.show_message()
                res.show_figure()

            # The model's categorical features, whatever the dataset's selection is now.
            fea = [str(name) for name, kind in zip(self.pipeline.get_feature_names(),
                                                   self.pipeline.get_feature_types()) if kind == "categorical"]
            feature_0 = widgets.Dropdown(options=["Numeric"] + fea, value="Numeric", description="Feature:",
                                         disabled=False, style=_initial_style())
            space = widgets.Box(layout=shared_layout(width=self.widget_size))
            widget_ui = widgets.HBox([space, KvWidget.margin_right("30px"), feature_0, space_layout],
                                     layout=shared_layout(justify_content=self.space_style))
            ei_output = bind_output(show_ei, {"feature": feature_0})
        else:
            ei_output = OutputArea()
            with ei_output:
                if "ei" in _board_setting(self.model_name):
                    if self.model_name == "reludnn":
                        key = "llm_pc"
                    elif self.model_name == "xgb1":
                        key = "xgb1_iv"
                    else:
                        key = "global_ei"
                    res = self.insight_service.model_interpret(show=key)
                    clear_output()
                    res.show_message()
                    res.show_figure()
        with vi_output:
            res = self.insight_service.model_interpret(show="global_fi")
            clear_output()
            res.show_message()
            res.show_figure()
        vi_box = widgets.Box([vi_output], layout=shared_layout(width=self.widget_size))
        ei_box = widgets.Box([ei_output], layout=shared_layout(width=self.widget_size))
        vi_out = widgets.HBox([vi_box, KvWidget.margin_right("30px"), ei_box, space_layout],
                              layout=shared_layout(justify_content=self.space_style, height=self.widget_size))
        if widget_ui is not None and fea:
            return widgets.VBox([widget_ui, vi_out])
        return widgets.VBox([vi_out])

    # ------------------------------------------------------------ tree views
    def tree_panel(self, original_scale, original_scale_box):
        """The single tree drawn from a chosen node to a chosen depth."""
        from .utils import bind_output

        def plot_tree_panel(root, depth, original_scale):
            res = self.insight_service.model_interpret(show="tree_global", root=root, depth=depth,
                                                       original_scale=original_scale, figsize=_DIAGRAM_FIGSIZE)
            clear_output()
            res.show_message()
            res.show_figure()

        node_count = self.pipeline.estimator.tree_.node_count
        root_widget = widgets.BoundedIntText(value=0, min=0, max=node_count - 1, disabled=False,
                                             style=_initial_style(), layout=shared_layout(width="20%"))
        depth_widget = widgets.BoundedIntText(value=3, min=1, max=5, disabled=False, style=_initial_style(),
                                              layout=shared_layout(width="20%"))
        root_label = widgets.HTML("<p>Node #:</p>")
        depth_label = widgets.HTML("<p>Tree Depth:</p>")
        tree_out = bind_output(plot_tree_panel, {"root": root_widget, "depth": depth_widget,
                                                 "original_scale": original_scale})
        ui = widgets.HBox([depth_label, depth_widget, KvWidget.margin_right("10px"), root_label, root_widget],
                          layout=shared_layout(width="70%"))
        # The diagram at the size drawn, its node texts legible; a narrow page scrolls it.
        vi_box = _wide_canvas([tree_out])
        vi_out = widgets.HBox([vi_box], layout=shared_layout(justify_content=self.space_style,
                                                              height=self.widget_size))
        return widgets.VBox([ui, KvWidget.margin_top("10px"), vi_out, original_scale_box])

    def figs_tree_panel(self, original_scale, original_scale_box):
        """One tree of a sum of trees: its diagram and, under it, its heat map."""
        from .utils import bind_output

        def plot_tree_panel(root, depth, tree_idx, original_scale):
            res = self.insight_service.model_interpret(show="tree_global", tree_idx=_tree_number(tree_idx),
                                                       root=root, depth=depth, original_scale=original_scale,
                                                       figsize=_DIAGRAM_FIGSIZE)
            clear_output()
            res.show_message()
            res.show_figure()

        def plot_heatmap(root, depth, tree_idx):
            res = self.insight_service.model_interpret(show="figs_heatmap", tree_idx=_tree_number(tree_idx),
                                                       root=root, depth=depth, figsize=_HEATMAP_FIGSIZE)
            clear_output()
            res.show_message()
            res.show_figure()

        first_count = self.pipeline.estimator.sklearn_trees_[0].tree_.node_count
        root_widget = widgets.BoundedIntText(value=0, min=0, max=first_count - 1, disabled=False,
                                             style=_initial_style(), layout=shared_layout(width="20%"))
        depth_widget = widgets.BoundedIntText(value=3, min=1, max=5, disabled=False, style=_initial_style(),
                                              layout=shared_layout(width="20%"))
        unp = self.insight_service.unp
        options = [_tree_option_text(i, unp.tree_importance_) for i in range(len(unp.sklearn_trees_))]
        tree_idx_widget = widgets.Dropdown(options=options, value=options[0], layout=shared_layout(width="20%"))

        def dynamic_root(tree_idx):
            # Lowering the bound below the node lowers the node, which redraws
            # both pictures before they are redrawn for the new tree.
            count = self.pipeline.estimator.sklearn_trees_[_tree_number(tree_idx)].tree_.node_count
            root_widget.max = count - 1

        bind_output(dynamic_root, {"tree_idx": tree_idx_widget})
        root_label = widgets.HTML("<p>Node #:</p>")
        depth_label = widgets.HTML("<p>Tree Depth:</p>")
        tree_idx_label = widgets.HTML("<p>Tree ID #:</p>")
        tree_out = bind_output(plot_tree_panel, {
            "root": root_widget, "depth": depth_widget, "tree_idx": tree_idx_widget,
            "original_scale": original_scale})
        heatmap_out = bind_output(plot_heatmap, {
            "root": root_widget, "depth": depth_widget, "tree_idx": tree_idx_widget})
        ui = widgets.HBox([tree_idx_label, tree_idx_widget, KvWidget.margin_right("10px"), depth_label, depth_widget,
                           KvWidget.margin_right("10px"), root_label, root_widget],
                          layout=shared_layout(width="85%"))
        vi_box = widgets.VBox([_wide_canvas([tree_out]),
                               widgets.Box([heatmap_out], layout=shared_layout(width="60%"))],
                              layout=shared_layout(align_items="center", width="100%", min_width="0"))
        vi_out = widgets.HBox([vi_box], layout=shared_layout(justify_content=self.space_style,
                                                              height=self.widget_size))
        return widgets.VBox([ui, KvWidget.margin_top("10px"), vi_out, original_scale_box])

    # ------------------------------------------------------------ effect views
    def main_effect_panel(self, original_scale):
        """The effect of one feature, chosen in a "Feature:" dropdown."""
        from .utils import bind_output

        def interpret(feature, original_scale):
            res = self.insight_service.model_interpret(show="global_effect_plot", uni_feature=feature,
                                                       original_scale=original_scale, figsize=self.main_figsize)
            clear_output()
            res.show_message()
            res.show_figure()

        unp = self.insight_service.unp
        main_names = _names_or_none(unp, "active_main_effect_names_")
        feature_names = _names_or_none(unp, "active_feature_names_")
        active_list = None
        if main_names is not None:
            if len(main_names) == 0:
                return widgets.Box([])
            active_list = main_names
        if feature_names is not None:
            if len(feature_names) == 0:
                return widgets.Box([])
            active_list = feature_names
        if active_list is None:
            # An interpreter that lists no effects has nothing to choose from.
            return widgets.Box([])
        self.main_figsize = (8, 8) if "llm" in _board_setting(self.model_name) else (8, 6)
        feature_0 = widgets.Dropdown(options=active_list, value=active_list[0], description="Feature:",
                                     disabled=False, style=_initial_style())
        self.feature_0 = feature_0
        out0 = bind_output(interpret, {"feature": feature_0, "original_scale": original_scale})
        return widgets.VBox([feature_0, KvWidget.margin_top("10px"), out0],
                            layout=shared_layout(width=self.widget_size))

    def interaction_effect_panel(self, original_scale, sliced):
        """Beside the main effect: pairwise effects, the network's pair profiles or the WoE binning."""
        from .utils import bind_output

        def binning_info(feature0, original_scale=False):
            res = self.insight_service.model_interpret(show="xgb1_woe", uni_feature=feature0,
                                                       original_scale=original_scale)
            clear_output()
            res.show_message()
            res.show_figure()

        def interpret_inter(feature0, feature1=None, original_scale=False, sliced=False):
            if self.model_name in ("xgb2", "ebm", "gaminet"):
                effect = self.insight_service.unp.effects_vis_[feature0]
                if effect["type"] == "pairwise":
                    feature0, feature1 = effect["feature_name1"], effect["feature_name2"]
            res = self.insight_service.model_interpret(show="global_effect_plot", bi_features=[feature0, feature1],
                                                       sliced_line=sliced, original_scale=original_scale,
                                                       figsize=self.inter_figsize)
            clear_output()
            res.show_message()
            res.show_figure()

        if self.model_name == "reludnn":
            names = self.insight_service.unp.active_feature_names_
            self.inter_figsize = (6, 6)
            first = names[0]
            second = names[1] if len(names) > 1 else names[0]
            feature_1 = widgets.Dropdown(options=names, value=first, description="Feature 1:", disabled=False,
                                         style=_initial_style())
            feature_2 = widgets.Dropdown(options=names, value=second, description="Feature 2:", disabled=False,
                                         style=_initial_style())
            row = widgets.HBox([feature_1, feature_2])
            out = bind_output(interpret_inter, {"feature0": feature_1, "feature1": feature_2,
                                                "original_scale": original_scale,
                                                "sliced": sliced})
            return widgets.VBox([row, KvWidget.margin_top("10px"), out],
                                layout=shared_layout(width=self.widget_size))
        if self.model_name == "xgb1":
            feature_0 = getattr(self, "feature_0", None)
            if feature_0 is None:
                # No main effect to follow (the model has none): an empty column, as for "gam".
                return widgets.Box([], layout=shared_layout(width=self.widget_size))
            placeholder = widgets.Dropdown(options=[""], value="", description="Space:", disabled=False,
                                           style=_initial_style(), layout=shared_layout(visibility="hidden"))
            out = bind_output(binning_info, {"feature0": feature_0,
                                             "original_scale": original_scale})
            return widgets.VBox([placeholder, KvWidget.margin_top("10px"), out],
                                layout=shared_layout(width=self.widget_size))
        if "inter" in _board_setting(self.model_name):
            self.inter_figsize = (8, 6)
            effects = self.insight_service.unp.active_interaction_names_
            if len(effects) == 0:
                return widgets.VBox([])
            effect_widget = widgets.Dropdown(options=effects, value=effects[0], description="Interaction effect:",
                                             disabled=False, style=_initial_style())
            out = bind_output(interpret_inter, {"feature0": effect_widget,
                                                "original_scale": original_scale,
                                                "sliced": sliced})
            return widgets.VBox([effect_widget, KvWidget.margin_top("10px"), out],
                                layout=shared_layout(width=self.widget_size))
        return widgets.Box([], layout=shared_layout(width=self.widget_size))

    # ------------------------------------------------------------ pages
    def global_panel(self):
        """The global page: the views the model calls for, with the shared settings controls."""
        _board_setting(self.model_name)  # a model without a layout is refused before any view is built
        if self.model_name == "glm":
            space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
            vi_out = self.vi_panel(space_layout)
            return widgets.VBox([KvWidget.margin_top("10px"), vi_out])
        if self.model_name in ("tree", "figs"):
            original_scale_, original_scale_box = original_scale_widget()
            if self.model_name == "tree":
                tree_view = self.tree_panel(original_scale_, original_scale_box)
            else:
                tree_view = self.figs_tree_panel(original_scale_, original_scale_box)
            return widgets.VBox([KvWidget.margin_top("10px"), tree_view])

        # The effect models. The heading follows the estimator the pipeline holds now.
        if get_model_name(self.pipeline.estimator) == "reludnn":
            heading = "<h4>Local Linear Profiles:</h4>"
        else:
            heading = "<h4>Effect Plot:</h4>"
        space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
        vi_out = self.vi_panel(space_layout)
        original_scale_, original_scale_box = original_scale_widget()
        sliced_widget = widgets.Checkbox(value=False, indent=False)
        # The main effect view first: for "xgb1" the interaction view follows its dropdown.
        left = self.main_effect_panel(original_scale_)
        right = self.interaction_effect_panel(original_scale_, sliced_widget)
        out_01 = widgets.HBox([left, KvWidget.margin_right("30px"), right, space_layout],
                              layout=shared_layout(justify_content=self.space_style, height=self.widget_size))
        name_space = widgets.Box(layout=shared_layout(height="10px"))
        effect_label = widgets.VBox([widgets.HTML(heading), name_space])
        if self.model_name in ("reludnn", "xgb1", "gam"):
            return widgets.VBox([KvWidget.margin_top("10px"), vi_out, KvWidget.divider(), effect_label, out_01,
                                 original_scale_box])
        sliced_label = widgets.Box([widgets.HTML("Sliced:")], layout=shared_layout(width="80%", max_width="60px"))
        sliced_ = widgets.Box([sliced_widget], layout=shared_layout(width="20%"))
        sliced_box = widgets.HBox([widgets.HBox([sliced_label, sliced_], layout=shared_layout(width="40%"))],
                                  layout=shared_layout(justify_content="flex-start"))
        setting_hbox = widgets.HBox([original_scale_box, sliced_box],
                                    layout=shared_layout(justify_content="space-around", width="90%"))
        # The row shrinks its boxes to their content: 40% of that would cut the label short.
        change_look(original_scale_box.children[0], width="40%", min_width="max-content")
        return widgets.VBox([KvWidget.margin_top("10px"), vi_out, KvWidget.divider(), effect_label, out_01,
                             setting_hbox])

    def local_panel(self):
        """The local page: one training sample, chosen by its index, explained."""
        from .utils import bind_output

        local_name = widgets.HTML("<h4>Local Exact Interpretability:</h4>")
        # Never narrower than its text: squeezed by a narrow page it broke onto two lines.
        index_label = widgets.HTML("<p>Sample Index:</p>", layout=shared_layout(min_width="max-content"))
        ex_index = widgets.BoundedIntText(value=0, min=0, max=10000, disabled=False, style=_initial_style(),
                                          layout=shared_layout(width="10%"))
        centered_label = widgets.HTML("Centered:")
        # Never narrower than its text: a right-aligned label squeezed by a
        # narrow page loses its first letters ("ntered:").
        centered_label_ = widgets.Box([centered_label], layout=shared_layout(width="75%", justify_content="flex-end",
                                                                              max_width="80px", min_width="max-content"))
        centered_widget = widgets.Checkbox(value=True, indent=False)
        centered_ = widgets.Box([centered_widget], layout=shared_layout(width="25%"))
        centered_box = widgets.HBox([centered_label_, KvWidget.margin_right("5px"), centered_],
                                    layout=shared_layout(width="20%", min_width="max-content",
                                                          justify_content="flex-start"))
        original_scale_, original_scale_box = original_scale_widget()
        local_ui0 = widgets.HBox([index_label, KvWidget.margin_right("5px"), ex_index],
                                 layout=shared_layout(width="100%", justify_content="flex-start"))

        def ei_local_interpret(idx, original_scale=False):
            res = self.insight_service.model_interpret(show="local_ei", sample_id=idx, original_scale=original_scale)
            clear_output()
            res.show_message()
            res.show_figure()

        def vi_local_interpret(idx, tree_idx=None, centered=True, original_scale=False):
            if self.model_name == "tree":
                res = self.insight_service.model_interpret(show="tree_local", sample_id=idx,
                                                           original_scale=original_scale, figsize=_DIAGRAM_FIGSIZE)
            elif self.model_name == "figs":
                res = self.insight_service.model_interpret(show="tree_local", sample_id=idx,
                                                           tree_idx=_tree_number(tree_idx),
                                                           original_scale=original_scale, figsize=_DIAGRAM_FIGSIZE)
            else:
                res = self.insight_service.model_interpret(show="local_fi", sample_id=idx, centered=centered,
                                                           original_scale=original_scale)
            clear_output()
            res.show_message()
            res.show_figure()

        if "local_ei" in _board_setting(self.model_name):
            out0_name = widgets.HTML('<h4 style="margin-bottom: 0px">Local Feature Importance:</h4>')
            out1_name = widgets.HTML('<h4 style="margin-bottom: 0px">Local Effect Importance:</h4>')
            local_out0 = bind_output(vi_local_interpret, {"idx": ex_index,
                                                          "original_scale": original_scale_})
            local_out1 = bind_output(ei_local_interpret, {"idx": ex_index,
                                                          "original_scale": original_scale_})
            local_out0_box = widgets.Box([local_out0])
            local_out1_box = widgets.Box([local_out1])
            local_out0_all = widgets.VBox([out0_name, KvWidget.margin_top("10px"), local_out0_box],
                                          layout=shared_layout(width=self.widget_size))
            local_out1_all = widgets.VBox([out1_name, KvWidget.margin_top("10px"), local_out1_box],
                                          layout=shared_layout(width=self.widget_size))
            space_layout = widgets.Box(layout=shared_layout(width=self.space_size))
            graphs = widgets.HBox([local_out0_all, KvWidget.margin_right("30px"), local_out1_all, space_layout],
                                  layout=shared_layout(justify_content="space-between", height=self.widget_size))
            return widgets.VBox([local_ui0, KvWidget.margin_top("10px"), graphs, original_scale_box],
                                layout=shared_layout(justify_content="space-between"))

        base = {"idx": ex_index, "original_scale": original_scale_}
        if self.model_name in ("reludnn", "glm"):
            local_ui0 = widgets.HBox([index_label, KvWidget.margin_right("5px"), ex_index,
                                      KvWidget.margin_right("10px"), centered_box],
                                     layout=shared_layout(width="70%" if self.model_name == "reludnn" else "60%",
                                                           align_items="center"))
            local_parameter = {"idx": ex_index, "centered": centered_widget, "original_scale": original_scale_}
            local_width = self.widget_size
        elif self.model_name == "tree":
            local_parameter, local_width = base, "100%"
        elif self.model_name == "figs":
            unp = self.insight_service.unp
            options = [_tree_option_text(i, unp.tree_importance_) for i in range(len(unp.sklearn_trees_))]
            tree_idx_widget = widgets.Dropdown(options=options, value=options[0],
                                               layout=shared_layout(width="20%"))
            tree_idx_label = widgets.HTML("<p>Tree ID #:</p>")
            local_ui0 = widgets.HBox([index_label, ex_index, KvWidget.margin_right("10px"), tree_idx_label,
                                      tree_idx_widget], layout=shared_layout(width="80%"))
            local_parameter = {"idx": ex_index, "original_scale": original_scale_, "tree_idx": tree_idx_widget}
            local_width = "100%"
        else:
            local_parameter, local_width = base, self.widget_size
        local_out0 = bind_output(vi_local_interpret, local_parameter)
        if self.model_name in ("tree", "figs"):
            # A decision path drawn at its size, its node texts legible; a narrow page scrolls it.
            local_out0_box = _wide_canvas([local_out0])
        else:
            local_out0_box = widgets.Box([local_out0], layout=shared_layout(width=local_width))
        return widgets.VBox([local_name, local_ui0, KvWidget.margin_top("10px"), local_out0_box, original_scale_box],
                            layout=shared_layout(justify_content="space-between"))

    def llm_panel(self):
        """The ReLU network's summary page: coefficient violins beside the local linear models' table."""
        figure_area = OutputArea()
        table_area = OutputArea()
        with figure_area:
            res = self.insight_service.model_interpret(show="llm_violin", figsize=_LLM_VIOLIN_FIGSIZE)
            clear_output()
            res.show_message()
            res.show_figure()
        with table_area:
            res = self.insight_service.model_interpret(show="llm_summary")
            clear_output()
            res.show_message()
            res.show_data()
        # min_width: beside the table the figure's box would otherwise shrink to nothing
        # (an image scaled to its box gives the box no width of its own).
        return widgets.HBox([widgets.Box([figure_area], layout=shared_layout(width="60%", min_width="60%")),
                             KvWidget.margin_right("1px"), table_area],
                            layout=shared_layout(justify_content="space-around", width="90%"))

    # ------------------------------------------------------------ entry
    def interpret_all_panel(self):
        """The card: every page built at once under a progress bar, switched by toggle buttons."""
        from .utils import bind_tabs

        pro = widgets.IntProgress(min=0, max=2, description="Interpreting:")
        pro.value = 0
        progress_out = OutputArea()
        captain_out = OutputArea()
        display(widgets.HBox([progress_out, KvWidget.margin_right("5px"), captain_out],
                             layout=shared_layout(align_items="center")))
        with progress_out:
            display(pro)
        with captain_out:
            clear_output()
            display(widgets.HTML("<p>Calculating global interpretability...</p>"))
        global_all = self.global_panel()
        pro.value = 1
        with captain_out:
            clear_output()
            display(widgets.HTML("<p>Calculating local interpretability...</p>"))
        pages = {"Global-Interpretability": global_all}
        if self.model_name == "reludnn":
            llm_all = self.llm_panel()
            options = ["Global-Interpretability", "Local-Interpretability", "LLM-Summary"]
        else:
            llm_all = None
            options = ["Global-Interpretability", "Local-Interpretability"]
        local_all = self.local_panel()
        pro.value = 2
        pages["Local-Interpretability"] = local_all
        if llm_all is not None:
            pages["LLM-Summary"] = llm_all
        with progress_out:
            clear_output()
        with captain_out:
            clear_output()
        # Each title as wide as its text.
        toggle_buttons = widgets.ToggleButtons(options=options, description="", disabled=False, button_style="",
                                               style={"button_width": "auto"})

        def show_tab(toggle):
            display(pages[toggle])

        inter_out = bind_tabs(show_tab, toggle_buttons)
        card = widgets.VBox([toggle_buttons, KvWidget.margin_top("10px"), inter_out])
        card.add_class("fix-img")
        return card
