"""The exploratory-analysis dashboard: univariate, bivariate and multivariate views side by side.

Each section calls the service's one dispatcher when one of its controls
changes; the figure the service draws lands in that section's output area, and
the section shows the service's message when it reports one.
"""

import ipywidgets as widgets
from IPython.display import display

from ..exceptions import KelvraError
from ..utils import KvWidget
from ..utils.shared_looks import shared_layout
from .utils import bind_output, expand_colab_cell_height, notice_area

_MULTI_TYPES = {"Correlation Heatmap": "correlation_heatmap"}


# The three charts share a row, about a third of the page each: drawn at this
# size (inches) their text keeps a readable size once the chart fits its column.
EDA_FIGSIZE = (4, 4)
# A section never narrower than about two thirds of its chart (tick labels
# stay 9 px high); a narrow page puts the sections under one another.
_SECTION_MIN_WIDTH = "280px"


class EdaPanel:
    """A card browsing the views of one ``EdaAPI`` (the panel keeps nothing else)."""

    def __init__(self, explore_service=None, platform="jupyter"):
        self.explore_service = explore_service
        self.eda_name_space = "30px" if platform == "colab" else "5px"
        expand_colab_cell_height(platform)

    def explore_board(self):
        """A new card: three sections, each drawn once at once and redrawn on its changes."""

        def show_uni(feature):
            self.explore_service.eda(show="univariate", uni_feature=feature, figsize=EDA_FIGSIZE).show_message()

        def show(feature_1, feature_2):
            if feature_1 == feature_2:
                # Said in the page's terms: the service's refusal names its argument.
                display(KvWidget.notification(text="Choose two different features.", signal_type="info"))
                return
            self.explore_service.eda(show="bivariate", bi_features=[feature_1, feature_2],
                                     figsize=EDA_FIGSIZE).show_message()

        def show_mul(multi_type):
            key = _MULTI_TYPES.get(multi_type, "correlation_graph")
            self.explore_service.eda(show="multivariate", multi_features=None, multi_type=key,
                                     figsize=EDA_FIGSIZE).show_message()

        if self.explore_service is None:
            raise KelvraError("The panel needs an exploratory-analysis service.")
        uni_name = widgets.HTML("<h4>Univariate:</h4>")
        bi_name = widgets.HTML("<h4>Bivariate:</h4>")
        mul_name = widgets.HTML("<h4>Multivariate:</h4>")
        features = list(self.explore_service.dataset.included_feature)
        if not features:
            return _notice_card("The data has no included feature to explore.")
        # With a single feature both bivariate controls start on it; the
        # section then asks for two different features.
        second = features[1] if len(features) > 1 else features[0]
        centred = {"display": "flex", "flex_flow": "column", "align_items": "center"}

        uni_fea = widgets.Dropdown(options=features, value=features[0], description="", disabled=False,
                                   layout=shared_layout(width="70%"))
        # The card says it is out of date once, in its first section, whichever section a change reaches.
        out0 = notice_area(bind_output(show_uni, {"feature": uni_fea}))
        section = {"width": "30%", "min_width": _SECTION_MIN_WIDTH, **centred}
        # The sections centre their chooser themselves: no box around a single drop-down.
        uni_eda = widgets.VBox([uni_name, uni_fea, KvWidget.margin_top(self.eda_name_space), out0],
                               layout=shared_layout(**section))

        fea1 = widgets.Dropdown(options=features, value=features[0], description="", disabled=False,
                                layout=shared_layout(width="80%"))
        fea2 = widgets.Dropdown(options=features, value=second, description="", disabled=False,
                                layout=shared_layout(width="80%"))
        ui = widgets.HBox([fea1, fea2], layout=shared_layout(width="100%"))
        out = bind_output(show, {"feature_1": fea1, "feature_2": fea2})
        bi_eda = widgets.VBox([bi_name, ui, KvWidget.margin_top(self.eda_name_space), out],
                              layout=shared_layout(**section))

        multi_type_widget = widgets.Dropdown(options=["Correlation Heatmap", "Correlation Graph"],
                                             value="Correlation Heatmap", description="Plot Type:",
                                             disabled=False,
                                             layout=shared_layout(width="auto", min_width="max-content"))
        out2 = bind_output(show_mul, {"multi_type": multi_type_widget})
        mul_eda = widgets.VBox([mul_name, multi_type_widget, KvWidget.margin_top(self.eda_name_space), out2],
                               layout=shared_layout(**section))

        eda_all_ = widgets.HBox([uni_eda, bi_eda, mul_eda],
                                layout=shared_layout(width="100%", justify_content="space-around",
                                                      flex_flow="row wrap"))
        eda_all = widgets.VBox([eda_all_])
        eda_all.add_class("fix-img")
        eda_all.add_class("card")
        return eda_all


def _notice_card(text):
    card = widgets.VBox([KvWidget.notification(text=text, signal_type="info")])
    card.add_class("card")
    return card


__all__ = ["EdaPanel"]
