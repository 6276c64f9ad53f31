"""The feature-selection dashboard: four selection methods, one page each, and CONFIRM.

Every page run asks the data service for a selection without applying it
(the service keeps each result in its history); CONFIRM applies the latest
result of the method on show.  A run the service refuses shows the service's
message in the page's plot area and leaves the page's table and the history
list as they were.
"""

import html
import math

import ipywidgets as widgets
import numpy as np
import pandas as pd
from IPython.display import HTML, clear_output, display
from packaging import version

from ..exceptions import KelvraException
from ..utils import KvWidget
from ..utils.number_format import column_format
from ..utils.page_output import OutputArea
from ..utils.shared_looks import shared_layout
from .component import col_align_input_template, form_label
from .utils import bind_click, bind_output, bind_tabs, expand_colab_cell_height, shown_while_building, table_box


def _is_old_pandas(pandas_version):
    """True for pandas 1.3.5 and older, whose Styler hides the index with ``hide_index``."""
    return version.parse(pandas_version) <= version.parse("1.3.5")


pd_old_version = False
if _is_old_pandas(pd.__version__):
    pd_old_version = True

METHOD_LIST = ["Correlation", "Distance Correlation", "Feature Importance", "Conditional Independence"]
METHOD_KEYS = {"Feature Importance": "pfi", "Correlation": "cor", "Distance Correlation": "dcor",
               "Conditional Independence": "rcit"}
# Initialisation choices of the conditional-independence test: the method
# whose latest result gives the starting set, and the notice when there is none.
PRESET_SOURCES = {
    "Feature Importance": ("pfi", "Please run Importance first"),
    "Correlation": ("cor", "Please run Correlation first"),
    "Distance Correlation": ("dcor", "Please run Distance Correlation first"),
}


def shaded_table(fs_table, fs):
    """The result table with the selected features' rows white and the others light grey.

    Cell text (feature names from the user's data) is escaped; the shading
    reads the raw values.
    """
    selected = fs["selected_features"]

    def exclude_df(row):
        color = "white"
        if row["Feature name"] not in selected:
            # Light enough that the row's text stays readable.
            color = "lightgrey"
        return ["background-color: %s" % color for _ in row.values]

    # Two or three columns: the table fits the page and needs no scroll box. The scores of a column are
    # written in one format (0.153390 beside 0.123456, at most the six decimals they are rounded to) and
    # the flags as 1 and 0.
    numbers = {column: column_format(fs_table[column].to_numpy(dtype=float))
               for column in ("Importance", "Coefficient") if column in fs_table.columns}
    if "Selected" in fs_table.columns:
        numbers["Selected"] = lambda value: str(int(value))
    view = fs_table.style.apply(exclude_df, axis=1).format(numbers, escape="html")
    return view.hide_index() if pd_old_version else view.hide()


def selected_features_line(features):
    """The "Selected Features:" line: names escaped, separated by a comma and two spaces."""
    str_start = '<span style="font-size:15px">Selected Features: </span>'
    str_list = '<b style="font-size:15px; white-space:pre">'
    str_end = "</b>"
    for ind, fea in enumerate(features):
        text = html.escape(fea if isinstance(fea, str) else str(fea))
        str_list += ("  " if ind == 0 else ",  ") + text
    return str_start + str_list + str_end


def threshold_of(text):
    """The number in ``text`` (blanks around it ignored), or None when it is no finite number."""
    try:
        value = float(text)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) else None


# The share of the row a threshold page gives each of its controls.
_CONTROL_WIDTH = "15%"


class FeatureSelectPanel:
    """A card with one page per selection method over a data service (``DataAPI``)."""

    def __init__(self, records_service=None, platform="jupyter"):
        self.records_service = records_service
        self.exclude_lis = []
        self.space_style = "space-between"
        self.platform = platform
        if platform == "colab":
            self.widget_size = "38%"
            self.space_size = "18%"
        else:
            self.widget_size = "45%"
            self.space_size = "1%"
        expand_colab_cell_height(platform)
        self.list_table_out = None
        self.pre_mbset = None
        self.cache = None
        # By method: the note of a page run that selected nothing (so recorded nothing), beside the
        # latest record of that method when it ran.  CONFIRM applies the method's latest result: while
        # that is the run shown, there is nothing to apply, not the record before it.
        self.unrecorded = {}

    # ------------------------------------------------------------ shared parts
    def _select(self, cap_out, table_out, arguments, drop_selected=True):
        """One page run: the service's figure in ``cap_out``, the shaded table in ``table_out``.

        Ends early (message shown, table and history list kept) when the
        service refuses the run. A note beside a result (how a category was
        scored; a selection of nothing, shown but not recorded) is shown above
        its table.
        """
        service = self.records_service
        finished = False
        with cap_out:
            clear_output()
            print("Calculating...")
            clear_output()
            recorded_before = len(service.fs_list)
            res = service.select_feature(**arguments)
            if res.msg is not None:
                res.show_message()
            if res.data is not None:
                # A run that was not recorded selected nothing: every row is shaded.
                recorded = len(service.fs_list) > recorded_before
                fs = service.fs if recorded else {"selected_features": []}
                method = arguments.get("method")
                if recorded:
                    self.unrecorded.pop(method, None)
                else:
                    self.unrecorded[method] = (res.msg, self._latest_record(method))
                fs_table = res.data.drop("Selected", axis=1) if drop_selected else res.data
                # Last statement of the capture: an error above leaves it unset.
                finished = True
        if not finished:
            return
        with table_out:
            clear_output()
            display(shaded_table(fs_table, fs))
        with self.fea_list.hold_sync():  # one message for the options and the index
            self.fea_list.options = ["Select"] + np.arange(len(service.fs_list)).tolist()

    def _latest_record(self, method):
        records = [record for record in self.records_service.fs_list if record["method"] == method]
        return records[-1] if records else None

    @staticmethod
    def _update_button(width="100%", classes=()):
        return widgets.Button(description="UPDATE", button_style="danger", layout=shared_layout(width=width),
                              _dom_classes=["pbtn", *classes])

    def _result_rows(self, cap_out, table_out):
        # The figure in a box of 80% of its line: an output area of that width
        # itself would shrink a wide figure to it on a narrow page.
        fs_plot = widgets.Box([cap_out], layout=shared_layout(width="80%"))
        plot_box = widgets.HBox([fs_plot], layout=shared_layout(justify_content=self.space_style, width="100%"),
                                _dom_classes=["fix-img"])
        # The table as wide as its columns (at most the page's width); under
        # the figure, which keeps the page's width, where the page has no room beside it.
        table_out_ = table_box([table_out], classes=["restricted_table_height"])
        return widgets.HBox([plot_box, table_out_],
                            layout=shared_layout(width="100%", justify_content=self.space_style,
                                                  flex_flow="row wrap"))

    def _page(self, forms, cap_out, table_out):
        # Padded as a shown page is: the card shows the page itself, in no box of its own.
        prepare_all = widgets.VBox([forms, KvWidget.divider(), self._result_rows(cap_out, table_out),
                                    KvWidget.divider(), self.confirm_all], layout=shared_layout(width="100%"),
                                   _dom_classes=["input-width-with-parent", "inner-padding"])
        return prepare_all

    def _threshold_page(self, pairs, arguments):
        """A page of label/input pairs, an UPDATE button and the result areas; runs once.

        ``pairs`` holds (label text, input widget); ``arguments`` gives the
        service keywords from the inputs at the time of a run.
        """
        cap_out = OutputArea()
        table_out = OutputArea()

        def run():
            self._select(cap_out, table_out, arguments())

        # As wide as its text, at the end of the row.
        split = self._update_button(width="auto", classes=["split-btn"])
        run()

        def click_prepare(b):
            run()

        bind_click(split, click_prepare, cap_out)
        # Each label and control is a column of the row by its own layout (no box holds one widget).
        children = []
        for position, (label, control) in enumerate(pairs):
            if position:
                children.append(KvWidget.margin_right("10px"))
            # At least as wide as its text: "Top Percentage:" would wrap in 100px.
            children.append(form_label(label, width="100px"))
            children.append(control)
        children.append(KvWidget.margin_right("10px"))
        forms = widgets.HBox(children + [split], layout=shared_layout(width="100%"), _dom_classes=["form"])
        return self._page(forms, cap_out, table_out)

    # ------------------------------------------------------------------- pages
    def feature_select_pfi_panel(self):
        """The permutation-importance page: a top percentage turned into a fraction."""
        threshold_widget = widgets.BoundedFloatText(value=99, min=0, max=100, step=1, disabled=False,
                                                    style={"description_width": "initial"},
                                                    layout=shared_layout(width=_CONTROL_WIDTH))
        return self._threshold_page(
            [("<p>Top Percentage:</p>", threshold_widget)],
            lambda: {"method": "pfi", "threshold": 0.01 * threshold_widget.value, "apply_result": False})

    def feature_select_corr_panel(self):
        """The correlation page: a threshold and the Pearson or Spearman method."""
        threshold_widget = widgets.BoundedFloatText(value=0.1, min=0, max=1, step=0.01, disabled=False,
                                                    style={"description_width": "initial"},
                                                    layout=shared_layout(width=_CONTROL_WIDTH))
        algorithm_list = widgets.Dropdown(options=["pearson", "spearman"], value="pearson", disabled=False,
                                          style={"description_width": "initial"},
                                          layout=shared_layout(width=_CONTROL_WIDTH))
        return self._threshold_page(
            [("<p>Threshold:</p>", threshold_widget), ("<p>Method:</p>", algorithm_list)],
            lambda: {"method": "cor", "corr_algorithm": algorithm_list.value,
                     "threshold": threshold_widget.value, "apply_result": False})

    def feature_select_distcorr_panel(self):
        """The distance-correlation page: a threshold."""
        threshold_widget = widgets.BoundedFloatText(value=0.1, min=0, max=1, step=0.01, disabled=False,
                                                    style={"description_width": "initial"},
                                                    layout=shared_layout(width=_CONTROL_WIDTH))
        return self._threshold_page(
            [("<p>Threshold:</p>", threshold_widget)],
            lambda: {"method": "dcor", "threshold": threshold_widget.value, "apply_result": False})

    def feature_select_rcit_panel(self):
        """The conditional-independence page: initial set, p-threshold, kernel size, forward phases."""
        cap_out = OutputArea()
        table_out = OutputArea()

        def common():
            return {"style": {"description_width": "initial"}, "disabled": False,
                    "layout": shared_layout(width="auto")}

        alpha = widgets.Text(value="1e-6", **common())
        kernel_size_widget = widgets.BoundedIntText(value=100, min=1, max=10000, step=1, **common())
        n_forward_phase_widget = widgets.BoundedIntText(value=2, min=1, max=100, step=1, **common())

        def run_rcit():
            # A text that is no finite number ends the run silently.
            threshold = threshold_of(alpha.value)
            if threshold is None:
                return
            service = self.records_service
            with cap_out:
                clear_output()
                print("Calculating...")
            preset = None
            if self.pre_mbset.value in PRESET_SOURCES:
                key, missing = PRESET_SOURCES[self.pre_mbset.value]
                tmp_table = service.get_fs_table()
                rows = tmp_table[tmp_table["Method"] == key]
                if len(rows) == 0:
                    with cap_out:
                        clear_output()
                        display(KvWidget.notification(text=missing, signal_type="error"))
                    return
                idx = int(rows["Index"].max())
                unrecorded = self.unrecorded.get(key)
                if unrecorded is not None and unrecorded[1] is service.fs_list[idx]:
                    # That page shows a selection of nothing, not the record before it (as CONFIRM says).
                    with cap_out:
                        clear_output()
                        display(KvWidget.notification(text=unrecorded[0], signal_type="error"))
                    return
                preset = service.fs_list[idx]["selected_features"]
            self._select(cap_out, table_out,
                         {"method": "rcit", "threshold": threshold, "preset": preset,
                          "kernel_size": kernel_size_widget.value,
                          "n_forward_phase": n_forward_phase_widget.value, "apply_result": False},
                         drop_selected=False)

        split = self._update_button()
        run_rcit()

        def click_prepare(b):
            run_rcit()

        bind_click(split, click_prepare, cap_out)
        kernel_label = widgets.HTML("<p>Kernel Size:</p>")
        k_label = widgets.HTML("<p>Forward Phase Num:</p>")
        preset_label = widgets.HTML("<p>Initialization:</p>")
        alpha_label = widgets.HTML("<p>p-Threshold:</p>")
        forms = col_align_input_template(
            cols_elements=[[preset_label, kernel_label], [self.pre_mbset, kernel_size_widget],
                           KvWidget.margin_right, [alpha_label, k_label], [alpha, n_forward_phase_widget],
                           KvWidget.margin_right, [split]],
            cols_width=["100px", "15%", "10px", "140px", "15%", "10px", "15%"],
            layout=shared_layout(height="auto"))
        forms.add_class("form")
        return self._page(forms, cap_out, table_out)

    # ------------------------------------------------------------------- entry
    def variable_pick_board(self):
        """Build the four method pages (with progress) and return the card."""
        pro = widgets.IntProgress(min=0, max=4, description="Selecting:")
        pro.value = 0
        progress_out = OutputArea()
        caption_out = OutputArea()
        progress_row = widgets.HBox([progress_out, caption_out])
        self.list_table_out = OutputArea()
        self.pre_mbset = widgets.Dropdown(options=["None", "Correlation", "Distance Correlation",
                                                   "Feature Importance"],
                                          value="None", style={"description_width": "initial"},
                                          disabled=False, layout=shared_layout(width="auto"))
        toggle_buttons = widgets.ToggleButtons(options=METHOD_LIST, description="", disabled=False,
                                               button_style="", layout=shared_layout(width="100%"),
                                               style={"button_width": "auto"})  # each title as wide as its text
        shown_line = []

        def refuse(reason):
            # The line of the last applied selection stays, with the reason below it.
            with self.list_table_out:
                clear_output()
                for line in shown_line:
                    display(widgets.HTML(line))
                display(KvWidget.notification(text=reason, signal_type="error"))

        def click_confirm(b):
            service = self.records_service
            key = METHOD_KEYS[toggle_buttons.value]
            confirm_fs = self._latest_record(key)
            unrecorded = self.unrecorded.get(key)
            if unrecorded is not None and unrecorded[1] is confirm_fs:
                # The page shows a selection of nothing; the record before it is not what it shows.
                refuse(unrecorded[0])
                return
            if confirm_fs is None:
                return
            try:
                service.apply_feature_select(confirm_fs["selected_features"])
            except KelvraException as exc:
                refuse(str(exc))
                return
            line = selected_features_line(confirm_fs["selected_features"])
            shown_line[:] = [line]
            with self.list_table_out:
                clear_output()
                display(widgets.HTML(line))

        def show_tab(toggle):
            # The page itself carries the padding class: no new box at every switch.
            display(self.cache[toggle])

        confirm = widgets.Button(description="CONFIRM", button_style="danger", layout=shared_layout(width="40%"))
        confirm.add_class("pbtn")
        bind_click(confirm, click_confirm, self.list_table_out)
        self.confirm_all = widgets.HBox([confirm], layout=shared_layout(justify_content=self.space_style,
                                                                         width="50%"))
        self.fea_list = widgets.Dropdown(options=["Select"], value="Select", style={"description_width": "initial"},
                                         disabled=False, layout=shared_layout(width="40%"))
        with progress_out:
            display(pro)
        self.cache = {}
        builders = {"Correlation": self.feature_select_corr_panel,
                    "Distance Correlation": self.feature_select_distcorr_panel,
                    "Feature Importance": self.feature_select_pfi_panel,
                    "Conditional Independence": self.feature_select_rcit_panel}
        with shown_while_building(progress_row):
            for label in METHOD_LIST:
                with caption_out:
                    clear_output()
                    display(HTML("<p>Calculating " + label + "...</p>"))
                self.cache[label] = builders[label]()
                pro.value += 1
            with progress_out:
                clear_output()
            with caption_out:
                clear_output()
        page_area = bind_tabs(show_tab, toggle_buttons)
        compare_all = widgets.VBox([toggle_buttons, page_area, OutputArea(), self.list_table_out],
                                   layout=shared_layout(overflow="hidden"))
        compare_all.add_class("card")
        return compare_all


__all__ = ["FeatureSelectPanel"]
