"""Fairness dashboards: one model's fairness card, and several models side by side.

``FairnessPanel`` drives one fairness service (``FairnessAPI``, or the
solas-ai backed ``FairnessAPI_solas`` with ``use_solas``): a setting page for
the favourable response and the group pairs, and analysis pages for the
metrics, segmented metrics, prediction cut-offs and feature re-binning.
``FairnessComparePanel`` drives one fairness comparison service
(``FairnessCompareAPI``) over several models.  The pages compute nothing:
every figure, table and message comes from the service.

The service's stored favourable class and threshold are written by the
setting page only; every other call hands the stored values back to the
service explicitly, because its dispatcher would otherwise replace them with
its own defaults (class 1, threshold 0.5).
"""

import ipywidgets as widgets
import numpy as np
import pandas as pd
from IPython.display import clear_output, display, HTML  # noqa: F401  (HTML: part of the module's bindings)
from packaging import version
from sklearn.base import is_regressor

from ..data.class_names import class_namer
from ..utils.page_output import OutputArea
from .component import TabPages, col_align_input_template, form_label
from .utils import bind_change, bind_click, bind_output, bind_tabs, expand_colab_cell_height, expand_notebook_scroll, is_jupyter_notebook
from .utils import wide_canvas
from ..utils import KvWidget
from ..utils.number_format import data_decimals, fixed, step_decimals
from ..diagnoser.fairness.labels import levels_told_apart
from ..diagnoser.fairness.views import distance_columns, distance_name_drop, distance_panel_width
from ..utils._html import wide_table_styler
from ..utils.shared_looks import change_look, shared_layout

import numbers

from .utils import stylesheet_link
from ..exceptions import KelvraError
from ..utils.validation import THRESHOLDING_BINS_CEILING
from ..workflow.equity_service._segment_features import segment_features
from ..workflow.equity_service._binning import check_custom_range
from ..workflow.equity_service._thresholding import cutoff_grid, nearest_cutoff

pd_old_version = False
if version.parse(pd.__version__) <= version.parse("1.3.5"):
    pd_old_version = True


# ---------------------------------------------------------------- shared steps of the pages
def _is_regressor(estimator):
    """scikit-learn's answer; an outside model without scikit-learn tags answers by its ``_estimator_type``."""
    try:
        return is_regressor(estimator)
    except AttributeError:
        return getattr(estimator, "_estimator_type", None) == "regressor"


def _initial_style():
    return {"description_width": "initial"}


def _auto():
    return shared_layout(width="auto")


def _pair_text(row):
    """A row of the pair table as a sentence end: 'group pair 0 of "sex": reference F, protected M.'"""
    return (f'group pair {row["Group Index"]} of "{row["Group Category"]}": '
            f'reference {row["Reference Group"]}, protected {row["Protected Group"]}.')


def _styled(frame, formats):
    """``frame``'s Styler with ``formats`` applied, cells and column labels escaped, index hidden.

    Group labels, column names and category values come from the user's data,
    so every text is escaped; format keys that name no column are ignored.
    """
    styler = frame.style.format(formats, escape="html")
    if pd_old_version:
        # pandas 1.3 has neither ``format_index`` nor ``hide``.
        return wide_table_styler(styler.hide_index())
    return wide_table_styler(styler.format_index(escape="html", axis=1).hide())


# The grids of pair panels (segmented, binning, variable impact) are drawn two
# panels a row at the width the page shows them: no wider than the output area
# of a 1000 px window with JupyterLab's file browser open (~540 px at 100 dpi),
# so they are shown at their drawn size and their tick labels stay legible.
_PAGE_FIGURE_WIDTH = 5.4
_PAGE_ROW_HEIGHT = 2.7


def _pair_grid_figsize(n_pairs):
    """The figure size of a grid of ``n_pairs`` panels, two a row, drawn for the page's width."""
    rows = max(1, (n_pairs + 1) // 2)
    return _PAGE_FIGURE_WIDTH, rows * _PAGE_ROW_HEIGHT


# The variable-impact figure draws each pair's panel at the width its feature
# names need (``distance_panel_width``), two a row when both fit the page's
# width, one a row when only one does; each row has room for the longest name
# under a plot of its own height.  A panel wider than the page is shown at its
# drawn size, scrolled sideways.
_PLOT_HEIGHT = 2.2
_TITLE_HEIGHT = 0.8


def _distance_figsize(n_pairs, feature_names):
    """The figure size of the variable-impact panels: every feature name legible beside its neighbours."""
    columns = distance_columns(n_pairs, _PAGE_FIGURE_WIDTH, feature_names)
    rows = max(1, -(-n_pairs // columns))
    width = max(_PAGE_FIGURE_WIDTH, columns * distance_panel_width(feature_names))
    return width, rows * (_PLOT_HEIGHT + distance_name_drop(feature_names) + _TITLE_HEIGHT)


# On the comparison card several models' bars share each segment panel: one
# panel a row, still at the page's width, a little taller for its legend.
_MODEL_PANEL_HEIGHT = 3.0


# A metric's bar chart, on either card, at the same width.
_PAGE_METRIC_FIGSIZE = (_PAGE_FIGURE_WIDTH, 4.0)
# Why the group page keeps a column's reference group when a pair would name another one.
ONE_REFERENCE_A_COLUMN = ("A column has one reference group, which all its pairs share: delete the column's pairs "
                          "to choose another.")


def _model_panels_figsize(n_pairs):
    """The figure size of ``n_pairs`` comparison panels, one a row, drawn for the page's width."""
    return _PAGE_FIGURE_WIDTH, max(1, n_pairs) * _MODEL_PANEL_HEIGHT


def _show_result(output, formats=None):
    """Show a service result in the current area: its message, then its table when there is one.

    Returns True when a table was shown.  A missing result (the solas-backed
    service returns none when no pair is set, after its own notice) shows
    nothing more; a reported failure (a message without data) shows its
    message only, while a note beside a table (undefined ratios) shows both.
    """
    if output is None:
        return False
    output.show_message()
    if formats is None or not isinstance(output.data, pd.DataFrame):
        return False
    display(_styled(output.data, formats))
    return True


def _favorable_kwargs(service, threshold=True):
    """The service's stored favourable class (and threshold) as call keywords; unset ones are left out."""
    stored = {"favorable_class": getattr(service, "favorable_class", None)}
    if threshold:
        stored["favorable_threshold"] = getattr(service, "favorable_threshold", None)
    return {key: value for key, value in stored.items() if value is not None}


def _page_inputs(service):
    """What the analysis pages are computed from: the group pairs and the stored favourable response."""
    fairness = service.fairness
    return (tuple(fairness.group_categories), tuple(fairness.reference_groups), tuple(fairness.protected_groups),
            getattr(service, "favorable_class", None), getattr(service, "favorable_threshold", None))


def _native(value):
    return value.item() if isinstance(value, np.generic) else value


def _distinct_values(column):
    """The distinct values of a column, missing ones dropped, numbers before texts, each ascending.

    A column mixing text and numbers (or text and missing values) cannot be
    sorted as it is; numbers and texts are ordered apart instead.
    """
    present = pd.Series(column).dropna()
    # True beside 1 (False beside 0) is a level of its own, which pandas' distinct values would drop.
    apart = levels_told_apart(present.to_numpy(dtype=object)) if present.dtype == object else None
    values = [_native(v) for v in (pd.unique(present) if apart is None else apart[1])]

    def key(value):
        if isinstance(value, numbers.Number):
            return (0, value, isinstance(value, (bool, np.bool_)), "")
        return (1, 0, False, str(value))

    return sorted(values, key=key)


def _readout(value, decimals):
    """A range bound as the group chooser reads it out, with the column's decimals."""
    return fixed(value, decimals)


def _readout_decimals(values, step):
    """Decimals of a column's read-out: those its values carry, no finer than the slider's step shows."""
    return min(data_decimals(values), step_decimals(step))


def _shown_bound(value, decimals, values):
    """A slider's bound as the read-out writes it: 36.1, not 36.099999999999994.

    A slider's positions are its minimum plus steps, so they carry float
    noise past the read-out's decimals: such a bound is the value read out.
    A bound farther from its read-out (a read-out coarser than the step) is
    kept where its rows are: it takes the fewest further decimals with no
    value of the column between them and the bound (a group holds
    lower <= x < upper).
    """
    value = float(value)
    rounded = float(_readout(value, decimals))
    if abs(rounded - value) <= 1e-9 * max(1.0, abs(value)):
        return rounded
    values = np.asarray(values, dtype=float)
    for places in range(int(decimals), 16):
        shown = float(_readout(value, places))
        low, high = min(shown, value), max(shown, value)
        if not np.any((values >= low) & (values < high)):
            return shown
    return value


def _slider_step(lower, upper, parts=100):
    """The step that splits [lower, upper] into ``parts``; a single value gets a small positive step."""
    step = (upper - lower) / parts
    if step > 0:
        return step
    return 1e-6 * abs(lower) or 1.0


# Decimals a column's resolution is read to: past 15 a double holds no further digit.
_RESOLUTION_DECIMALS = 15


def _round_step(lower, upper, values=None, parts=100):
    """A range slider's step over ``values``: 1, 2 or 5 times a power of ten, at most (max - min) / ``parts``
    (so ``parts`` to 2.5 times as many positions) and, given the column's ``values``, no finer than their
    resolution (1 for whole numbers, 0.1 for one decimal).

    From a minimum on the step's grid every round bound (20, 2.5, 0.05) is a
    position the keyboard reaches, where (max - min) / 100 gives steps such as
    0.0437 that reach none.  A single value keeps ``_slider_step``'s step.
    """
    raw = (upper - lower) / parts
    if not raw > 0:
        return _slider_step(lower, upper, parts)
    power = 10.0 ** np.floor(np.log10(raw))
    step = max(m * power for m in (1, 2, 5) if m * power <= raw * (1 + 1e-9))
    # The resolution read past the decimals a read-out writes: a column in millionths has one too.
    resolution = 0.0 if values is None else 10.0 ** -data_decimals(values, most=_RESOLUTION_DECIMALS)
    return float(f"{max(step, resolution):.12g}")


def _on_step_grid(lower, upper, step):
    """(lower, upper) moved out to the nearest multiples of ``step``, written without float noise."""
    if not (upper > lower and step > 0):
        return lower, upper
    decimals = step_decimals(step, most=_RESOLUTION_DECIMALS)
    low = round(float(np.floor(lower / step + 1e-9) * step), decimals)
    high = round(float(np.ceil(upper / step - 1e-9) * step), decimals)
    return min(low, lower) if low > lower else low, max(high, upper) if high < upper else high


# A grid cut-off as the thresholding page's slider, table and caption write it.
THRESHOLD_FORMAT = ".4g"
# The grid sizes the thresholding study takes.
THRESHOLDING_BINS_FLOOR = 2


def _grid_step(grid, fallback):
    """The spacing of a cut-off grid; ``fallback`` for a single-valued prediction (no spacing)."""
    step = float(grid[1] - grid[0]) if len(grid) > 1 else 0.0
    return step if step > 0 else fallback


def _set_options(dropdown, options):
    """Replace a dropdown's options and select the first one.

    ipywidgets keeps no selection when options replace an empty list; a
    chooser read after that would hand None to the service.
    """
    dropdown.options = options
    if len(dropdown.options):
        dropdown.index = 0


def _feature_units(service, feature, bounds, to_data):
    """Two bounds of a numerical feature in the data's own units (``to_data``) or back in model units."""
    codec = service.pipeline.dataset.xt
    convert = codec.inverse_transform_feature if to_data else codec.transform_feature
    low, high = (float(v) for v in np.asarray(convert(feature, np.asarray(bounds, dtype=float)), dtype=float))
    return low, high


def _metric_page(metrics_widget, threshold_widget, get_metric, default_dict, output_width):
    """The metrics page of both fairness cards: the metric and threshold row above the result area.

    A newly chosen metric sets the threshold box to its default; ``get_metric``
    runs on every change of either control.
    """
    def choose_default(metric_value):
        threshold_widget.value = default_dict[metric_value]

    bind_output(choose_default, {"metric_value": metrics_widget})
    output = widgets.VBox(
        [bind_output(get_metric, {"metric_value": metrics_widget, "threshold": threshold_widget})],
        layout=shared_layout(width=output_width))
    form = col_align_input_template(
        cols_elements=[[widgets.HTML("Metric:")], [metrics_widget], KvWidget.margin_right,
                       [widgets.HTML("Threshold:")], [threshold_widget]],
        cols_width=["80px", "15%", "10px", "80px", "15%"],
        layout=shared_layout(height="auto"))
    page = widgets.VBox([form, output], layout=shared_layout(width="100%"))
    page.add_class("fix-img")
    return page


def _segment_page(metrics_widget, threshold_widget, feature_widget, bins_widget, output, output_width):
    """The segmented-metrics page of both fairness cards: one form row above the result area."""
    form = col_align_input_template(
        cols_elements=[[widgets.HTML("Metrics:")], [metrics_widget], KvWidget.margin_right,
                       [widgets.HTML("Threshold:")], [threshold_widget], KvWidget.margin_right,
                       [widgets.HTML("Feature:")], [feature_widget], KvWidget.margin_right,
                       [widgets.HTML("Bins:")], [bins_widget]],
        cols_width=["80px", "15%", "10px", "80px", "15%", "10px", "80px", "15%", "10px", "80px", "15%"],
        layout=shared_layout(height="auto"))
    page = widgets.VBox([form, widgets.VBox([output], layout=shared_layout(width=output_width))],
                        layout=shared_layout(width="100%"))
    page.add_class("fix-img")
    return page


# The library's mean-difference metrics, whose threshold carries the favourable direction.
_SIGNED_LIBRARY_METRICS = ("SMD", "RSMD")


def _dropdown(options, **value):
    return widgets.Dropdown(options=options, disabled=False, style=_initial_style(), layout=_auto(), **value)


def _value_of(control, missing=None):
    """The value of a control, or ``missing`` while the control is not made yet."""
    return missing if control is None else control.value


def _range_slider():
    # As wide as its column: at its own width (80 px) a step of a hundredth of the range is under a pixel.
    return widgets.FloatRangeSlider(min=0, max=100, step=0.1, readout=False, disabled=False,
                                    layout=shared_layout(width="100%", min_width="200px"))


def _heading(text):
    return widgets.HTML(f'<h4 style="margin-top: -5px; margin-bottom: -5px">{text}</h4>')


def _group_columns(panel):
    """The columns a page offers to group or segment by: every column but the target."""
    columns = [name for name in panel.columns if name != panel.target_name]
    return columns or list(panel.columns)


def _segment_choices(dataset):
    """The columns a segmented page offers (those the service segments by) and the one it starts on.

    It starts on the first that is not the target.
    """
    options = segment_features(dataset)
    start = next((name for name in options if name != dataset.target_name), options[0])
    return options, start


class _GroupPairPage:
    """The group-pair setting page shared by both fairness cards.

    Favourable response on top, the group chooser with ADD below it, the DEL
    row and the pair table; ``page`` is the page's container (the group row is
    its child 6, as the card reaches the category chooser there).  ``owner``
    is the panel: it gives the columns and column types and keeps ``max_``,
    the largest value of the last numeric column chosen.  ``on_change`` runs
    after every ADD and DEL.
    """

    def __init__(self, owner, service, *, is_regressor, threshold_visible, threshold_as_text, on_change=None):
        self.owner, self.service, self.on_change = owner, service, on_change
        self.columns = _group_columns(owner)
        columns = self.columns
        if is_regressor:
            fav_select = ["lower", "higher"]
        else:
            # A class is shown with the target's label it stands for (class 1 is "Yes"), and read as its code.
            # The comparison service holds its models' shared dataset on its first pipeline.
            pipeline = getattr(service, "pipeline", None)
            if pipeline is None:
                pipeline = getattr(service, "single_pipeline", None)
            named = class_namer(getattr(pipeline, "dataset", None)) or str
            fav_select = [0, 1] if [named(0), named(1)] == ["0", "1"] else [(named(code), code) for code in (0, 1)]
        self.select_col_widget = _dropdown(columns + ["By Weights"], value=columns[-1])
        change_look(self.select_col_widget, min_width="max-content")  # column names are shown whole
        # The controls of the weighted and the categorical chooser are made
        # when that chooser is first shown (``_class_name``): a page that never
        # shows one sends none of its widgets.  Until then they are None.
        self.select_weighted_ref = self.select_weighted_pro = self.category_name_widget = None
        self.select_class_ref = self.select_class_pro = None
        self.value_range_ref = _range_slider()
        self.value_range_pro = _range_slider()
        self.remove_index = _dropdown([])
        _set_options(self.remove_index, np.arange(service.get_group_df().shape[0]))
        # The page opens on the stored favourable response: opening it changes no setting.
        stored_class = getattr(service, "favorable_class", None)
        start_class = fav_select[1] if stored_class is None else fav_select[int(stored_class)]
        start_class = start_class[1] if isinstance(start_class, tuple) else start_class
        self.favorable_class_widget = _dropdown(fav_select, value=start_class)
        stored_threshold = getattr(service, "favorable_threshold", None)
        start_threshold = self._default_threshold(is_regressor) if stored_threshold is None else stored_threshold
        if threshold_as_text:
            self.favorable_threshold_widget = widgets.Text(value=str(start_threshold), disabled=False,
                                                           style=_initial_style(), layout=_auto())
        else:
            self.favorable_threshold_widget = widgets.FloatText(value=float(start_threshold), disabled=False,
                                                                style=_initial_style(), layout=_auto())
        self.air_output = OutputArea()
        self.update = widgets.Button(description="ADD", button_style="danger", layout=shared_layout(width="auto"))
        self.delete = widgets.Button(description="DEL", button_style="danger", layout=shared_layout(width="100%"))
        self.update.add_class("pbtn")
        self.delete.add_class("pbtn")
        bind_click(self.update, self._click_add, self.air_output)
        bind_click(self.delete, self._click_delete, self.air_output)
        self.ref_label = widgets.HTML("Reference:")
        self.pro_label = widgets.HTML("Protected:")
        target_thres_label = widgets.HTML("Favorable Threshold:")
        if not threshold_visible:
            # Hidden, not removed: the row keeps its layout.
            change_look(self.favorable_threshold_widget, visibility="hidden")
            change_look(target_thres_label, visibility="hidden")
        # One read-out per slider for the page's life, bound at the first
        # numeric category: rebinding at every choice would pile up listeners.
        # HTML widgets whose text changes, not output areas filled inside the
        # group row's own: nested areas were seen left undrawn on a busy page.
        self.readouts = []
        self._chooser_forms = {}
        # The refusal of an unreadable threshold stays under the pair table
        # until a readable one is typed.
        self.favorable_refused = False
        with self.air_output:
            clear_output()
            self._list_pairs()
        # The group row is a child of its box, not an output of the chooser's
        # area: shown anew after a tab switch, the page was seen with that
        # area empty (Voila and JupyterLab).  The area shows the chooser's notes.
        self.group_box = widgets.Box(layout=shared_layout(width="100%"))
        select_class_out = bind_output(self._class_name, {"select_col": self.select_col_widget})
        bind_output(self._get_favorable, {"favorable_threshold": self.favorable_threshold_widget,
                           "favorable_class": self.favorable_class_widget}, self.air_output)
        space = KvWidget.margin_top("5px")
        group_set_widget = col_align_input_template(
            cols_elements=[[widgets.HTML("Add Category:")], [self.select_col_widget], KvWidget.margin_right,
                           [self.group_box, select_class_out], KvWidget.margin_right, [self.update, space]],
            cols_width=["130px", "15%", "10px", "55%", "10px", "15%"],
            layout=shared_layout(height="auto"))
        response_set_widget = col_align_input_template(
            cols_elements=[[widgets.HTML("Favorable Response:")], [self.favorable_class_widget],
                           KvWidget.margin_right, [target_thres_label], [self.favorable_threshold_widget]],
            cols_width=["150px", "15%", "10px", "150px", "15%"],
            layout=shared_layout(height="auto"))
        remove_widget = col_align_input_template(
            cols_elements=[[widgets.HTML("Delete Group:")], [self.remove_index], KvWidget.margin_right,
                           [self.delete]],
            cols_width=["130px", "30%", "10px", "30%"],
            layout=shared_layout(width="50%"))
        self.page = widgets.VBox(
            [_heading("Response Setting:"), KvWidget.margin_top("5px"), response_set_widget, KvWidget.divider(),
             _heading("Group Setting:"), KvWidget.margin_top("5px"), group_set_widget, KvWidget.margin_top("5px"),
             remove_widget, KvWidget.divider(), self.air_output],
            layout=shared_layout(width="100%"))

    # ------------------------------------------------------------------ helpers
    def _categorical(self, column):
        return self.owner.meta_info.get(column) == "categorical"

    def _column(self, column):
        return self.service.get_df().iloc[:, list(self.owner.columns).index(column)]

    def _class_options(self, column):
        return _distinct_values(self._column(column))

    def _default_threshold(self, is_regressor):
        # A regressor's favourable cut-off starts at the target's median.
        if not is_regressor:
            return 0.5
        target = pd.to_numeric(self.service.get_df()[self.owner.target_name], errors="coerce").astype(float)
        return float(np.round(np.nanmedian(target.to_numpy()), 6)) if target.notna().any() else 0.5

    def _list_pairs(self, refresh_choice=True):
        """Show the pair table; with ``refresh_choice`` the DEL chooser offers its rows anew."""
        group = self.service.get_group_df()
        display(_styled(group, {}))
        if refresh_choice:
            _set_options(self.remove_index, np.arange(len(group)))

    # ------------------------------------------------------------------ ADD and DEL
    def _get_pair(self, select_col, ref_select_class_, ref_value_range, pro_select_class_, pro_value_range,
                  weighted_reference, weighted_protected, category_name):
        clear_output()
        service = self.service
        pairs_before = len(service.fairness.reference_groups)
        if select_col == "By Weights":
            refusal = None
            if weighted_reference is None or weighted_protected is None:
                refusal = "Weights need a numerical column."
            elif weighted_reference == weighted_protected:
                # One column as both groups would compare the column with itself.
                refusal = "The reference and protected weights should be two different columns."
            if refusal is not None:
                self._list_pairs()
                display(KvWidget.notification(text=refusal, signal_type="error"))
                return
            category = "By Weights" if category_name == "" else category_name
            service.add_weighted_pair(weighted_reference, weighted_protected, category).show_message()
        else:
            meta_type = self.owner.meta_info[select_col]
            categorical = meta_type == "categorical"
            reference = ref_select_class_ if categorical else self._stored_range(ref_value_range)
            protected = pro_select_class_ if categorical else self._stored_range(pro_value_range)
            if reference is None or protected is None:
                self._list_pairs()
                display(KvWidget.notification(text="Choose a reference and a protected group first.",
                                              signal_type="error"))
                return
            if categorical and reference == protected:
                self._list_pairs()
                display(KvWidget.notification(text="Protected group cannot be same as reference group.",
                                              signal_type="error"))
                return
            stored = service.fairness.reference_dict.get(select_col)
            same_reference = stored is not None and \
                service.fairness.group_label(select_col, reference, meta_type) == stored
            if select_col in service.get_categories():
                # A weighted pair named like a column lists that column
                # without giving it a stored reference.
                if stored is not None and not same_reference:
                    # The pairs stay in sight beside the refusal; nothing changed, nor the DEL choice.
                    self._list_pairs(refresh_choice=False)
                    display(KvWidget.notification(text=ONE_REFERENCE_A_COLUMN, signal_type="info"))
                    return
            if not same_reference:
                # Set only when it changes: the same reference again would be
                # refused as repeated while the pair itself is added.  The
                # column has no pair here, so a replaced reference removes nothing.
                result = service.add_reference(column=select_col, reference=reference)
                result.show_message()
                if result.msg is not None and result.msg_type != "info":  # a refusal; a note goes on
                    self._list_pairs()
                    return
            service.add_protected(column=select_col, protected=protected).show_message()
        self._list_pairs()
        if len(service.fairness.reference_groups) > pairs_before:
            display(KvWidget.notification(text="Added " + _pair_text(service.get_group_df().iloc[-1]),
                                          signal_type="info"))

    def _stored_range(self, chosen):
        """The range a group is stored with: one reaching the column's largest value includes it.

        A group holds lower <= value < upper; the slider cannot go above the
        largest value, so that end is moved just above it, which writes the same label.
        """
        if chosen is None:
            return None
        low, high = (float(v) for v in chosen)
        decimals = self._readout_places(low, high)
        values = getattr(self.owner, "range_values", ())
        top = getattr(self.owner, "max_", None)
        low = _shown_bound(low, decimals, values)
        if top is not None and high >= top:
            high = float(np.nextafter(top, np.inf))
        else:
            high = _shown_bound(high, decimals, values)
        return low, high

    def _click_add(self, b):
        with self.air_output:
            self._get_pair(self.select_col_widget.value, _value_of(self.select_class_ref),
                           self.value_range_ref.value, _value_of(self.select_class_pro), self.value_range_pro.value,
                           _value_of(self.select_weighted_ref), _value_of(self.select_weighted_pro),
                           _value_of(self.category_name_widget, ""))
        if self.on_change is not None:
            self.on_change()

    def _click_delete(self, b):
        with self.air_output:
            clear_output()
            try:
                group = self.service.get_group_df()
                removed = self.remove_index.value
                self.service.remove_pair(remove_id=removed)
            except KelvraError as error:
                # Nothing left to delete: a message under the table, never a traceback.
                self._list_pairs()
                display(KvWidget.notification(text=str(error), signal_type="error"))
                return
            self._list_pairs()
            display(KvWidget.notification(text="Deleted " + _pair_text(group.iloc[removed]), signal_type="info"))
        if self.on_change is not None:
            self.on_change()

    # ------------------------------------------------------------------ group chooser
    def _slider_result(self, slider):
        """The read-out of a range slider's value: '<p ...>low - high</p>'."""
        low, high = slider
        decimals = self._readout_places(low, high)
        text = f"{_readout(low, decimals)} - {_readout(high, decimals)}"
        return f'<p style="margin-top: -5px">{text}</p>'

    def _readout_places(self, low, high):
        """The column's own decimals, and more where the ends chosen need them (40.5 on a column of whole
        years), up to what the step tells apart."""
        # Two decimals past the step: a bound set from code (40.5 on a step of 1) reads as it is, while the
        # float noise of a slider position (36.1 - 7e-15) stays unread.
        return max(self.owner.readout_decimals,
                   data_decimals([low, high], most=step_decimals(self.value_range_ref.step) + 2))

    def _show_readouts(self):
        ref, pro = self.value_range_ref, self.value_range_pro
        if not self.readouts:
            for slider in (ref, pro):
                readout = widgets.HTML()
                bind_change(slider, lambda change, readout=readout: setattr(
                    readout, "value", self._slider_result(change["new"])), self.air_output)
                self.readouts.append(readout)
        # The number form follows the new column's largest value even when
        # the sliders' values did not change.
        for readout, slider in zip(self.readouts, (ref, pro)):
            readout.value = self._slider_result(slider.value)

    def _set_ranges(self, select_col):
        numbers_ = pd.to_numeric(self._column(select_col), errors="coerce").to_numpy(dtype=float)
        numbers_ = numbers_[np.isfinite(numbers_)]
        if numbers_.size == 0:
            display(KvWidget.notification(text=f'The column "{select_col}" holds no number.', signal_type="info"))
            return False
        # An all-equal column still needs a step above zero to be drawn. A round step from ends on its grid:
        # the keyboard reaches round bounds (the ends take in the column's smallest and largest values).
        step_ = _round_step(float(numbers_.min()), float(numbers_.max()), numbers_)
        min_, max_ = _on_step_grid(float(numbers_.min()), float(numbers_.max()), step_)
        self.owner.max_ = float(numbers_.max())
        self.owner.range_values = numbers_
        self.owner.readout_decimals = _readout_decimals(numbers_, step_)
        for slider in (self.value_range_ref, self.value_range_pro):
            # The bounds take in both ranges first, then the value moves, then
            # the bounds close on it: no bounds the browser's slider receives
            # leave its value outside (it would clamp the value and send that
            # back, over the value set here), nor a minimum above the maximum.
            slider.max = max(slider.max, max_)
            slider.min = min(slider.min, min_)
            slider.step, slider.value = step_, [min_, max_]
            slider.min, slider.max = min_, max_
        self._show_readouts()
        return True

    def _make_weighted_controls(self):
        """The category name box and the two weight choosers, made once."""
        if self.category_name_widget is not None:
            return
        # Weights are numbers per row: only the numerical columns are offered.
        weight_columns = [name for name in self.columns if self.owner.meta_info.get(name) == "numerical"]
        self.select_weighted_ref = _dropdown([])
        self.select_weighted_pro = _dropdown([])
        _set_options(self.select_weighted_ref, weight_columns)
        _set_options(self.select_weighted_pro, weight_columns)
        self.category_name_widget = widgets.Text(value="", placeholder="Category Name", style=_initial_style(),
                                                 disabled=False, layout=_auto())

    def _class_name(self, select_col):
        # The row drawn for the former column goes first: a slider still
        # drawn while its bounds change would send its clamped value back.
        self.group_box.children = ()
        notice = None
        if select_col == "By Weights":
            kind = "weights"
            self._make_weighted_controls()
            cols_elements = [[self.category_name_widget], KvWidget.margin_right, [self.ref_label],
                             [self.select_weighted_ref], KvWidget.margin_right, [self.pro_label],
                             [self.select_weighted_pro]]
            cols_width = ["120px", "10px", "70px", "20%", "10px", "70px", "20%"]
        else:
            if self._categorical(select_col):
                unique_value = self._class_options(select_col)
                if self.select_class_ref is None:
                    self.select_class_ref, self.select_class_pro = _dropdown([]), _dropdown([])
                _set_options(self.select_class_ref, unique_value)
                _set_options(self.select_class_pro, unique_value)
                kind = "categorical"
                cols_elements = [[self.ref_label], [self.select_class_ref], KvWidget.margin_right,
                                 [self.pro_label], [self.select_class_pro]]
            else:
                if not self._set_ranges(select_col):
                    return
                if self.value_range_ref.min == self.value_range_ref.max:
                    notice = f'The column "{select_col}" holds a single value.'
                kind = "numerical"
                cols_elements = [[self.ref_label], [self.value_range_ref, self.readouts[0]], KvWidget.margin_right,
                                 [self.pro_label], [self.value_range_pro, self.readouts[1]]]
            cols_width = ["80px", "30%", "10px", "80px", "30%"]
        # One form of each kind for the page's life: its controls are the page's
        # own, so a new column of the same kind shows the same form again
        # (a new one each time left the old boxes behind, widgets on no page).
        if kind not in self._chooser_forms:
            self._chooser_forms[kind] = col_align_input_template(cols_elements=cols_elements, cols_width=cols_width,
                                                                 layout=shared_layout(height="auto"))
        self.group_box.children = (self._chooser_forms[kind],)
        if notice is not None:
            display(KvWidget.notification(text=notice, signal_type="info"))

    # ------------------------------------------------------------------ favourable response
    def _get_favorable(self, favorable_threshold, favorable_class):
        favorable = {"lower": 0, "higher": 1}.get(favorable_class, favorable_class)
        result = self.service.set_favorable(favorable_class=favorable, favorable_threshold=favorable_threshold)
        refused = getattr(result, "msg", None) is not None
        if refused or self.favorable_refused:
            with self.air_output:
                clear_output()
                self._list_pairs()
                if refused:
                    display(KvWidget.notification(text=result.msg, signal_type="error"))
        self.favorable_refused = refused


class FairnessPanel:
    """The fairness dashboard of one fitted model pipeline over one fairness service."""

    def __init__(self, equity_service=None, platform="jupyter", use_solas=False):
        self.equity_service = equity_service
        self.platform = platform
        self.use_solas = use_solas
        if platform == "colab":
            self.widget_size = "38%"
            self.space_size = "18%"
        else:
            self.widget_size = "45%"
            self.space_size = "1%"
        pipeline = getattr(equity_service, "pipeline", None)
        if pipeline is None:
            raise KelvraError("FairnessPanel needs a fairness service built over a model pipeline.")
        self.scoring = pipeline.dataset.scoring
        self.columns = pipeline.dataset.columns
        self.meta_info = pipeline.dataset.meta_info
        self.target_name = getattr(pipeline.dataset, "target_name", None)
        self.feature_names = pipeline.get_feature_names()
        self.feature_types = pipeline.get_feature_types()
        expand_colab_cell_height(platform)
        if is_jupyter_notebook():
            expand_notebook_scroll()
        self.metric_dict = {"AIR": "AIR", "Precision Ratio": "Precision", "Recall Ratio": "Recall", "SMD": "SMD"}
        # What each task takes: a classifier's groups are compared by ratios, a regressor's by "SMD".
        self.task_metrics = ["SMD"] if _is_regressor(getattr(equity_service, "estimator", None)) \
            else [name for name, key in self.metric_dict.items() if key != "SMD"]
        self.default_dict = {"AIR": 0.8, "Precision Ratio": 0.8, "Recall Ratio": 0.8, "SMD": 30,
                             "Odds Ratio": 0.68, "RSMD": 30}
        self.group_changed = False

    # ------------------------------------------------------------------ setting page
    def pair_panel(self):
        """The setting page: favourable response, group pairs and, without solas, the variable impact."""
        service = self.equity_service
        # Its share of the row by its own layout: no box around it.
        metrics_widget = widgets.Dropdown(options=["PSI", "WD1", "KS"], value="PSI", style=_initial_style(),
                                          layout=shared_layout(width="15%"))
        data_compare_output = OutputArea()

        def data_compare(metrics):
            with data_compare_output:
                # Cleared first: after the last pair is deleted no stale figure stays.
                clear_output()
                if len(service.fairness.reference_groups) == 0:
                    return
                drawn = [c for c in service.fairness.group_categories if c not in service.fairness.weighted_group]
                # The study's own view, so that the page says what the call says beside the figure: the
                # weighted pairs left undrawn, the rows without a group value, how a category's distance
                # reads, and that the sample weights are not applied.  Every pair weighted is a note too.
                output = service.model_fairness(show="data_comparing", distance_metric=metrics,
                                                figsize=_distance_figsize(len(drawn), self.feature_names))
                output.show_message()

        compare_bound = []

        def refresh_comparison():
            # Bound to the metric chooser once; later clicks redraw directly, so
            # a metric change always runs exactly one comparison.
            if compare_bound:
                data_compare(metrics_widget.value)
            else:
                compare_bound.append(bind_output(data_compare, {"metrics": metrics_widget}))

        def pairs_changed():
            if not self.use_solas:
                refresh_comparison()
            self.group_changed = True

        regressor = _is_regressor(service.estimator)
        setting = _GroupPairPage(self, service, is_regressor=regressor,
                                 threshold_visible=self.use_solas or not regressor, threshold_as_text=False,
                                 on_change=pairs_changed)
        if self.use_solas:
            return setting.page
        data_compare(metrics_widget.value)
        distance_metric_ui = widgets.HBox([form_label("Distance Metric:", width="120px"), metrics_widget],
                                          layout=shared_layout(height="auto"))
        # Shown at its drawn size: shrunk to the page, many features' names could not be read.
        dc_all_panel = widgets.VBox([distance_metric_ui, wide_canvas([data_compare_output])],
                                    layout=shared_layout(width="100%"))
        dc_all_panel.add_class("fix-img")
        setting.page.children += (KvWidget.divider(), _heading("Variable Impact:"), KvWidget.margin_top("5px"),
                                  dc_all_panel)
        return setting.page

    # ------------------------------------------------------------------ metrics page
    def metric_panel(self):
        """The metrics page: one fairness metric per group pair against an editable threshold."""
        service = self.equity_service
        # The table beside the figure's width takes the page's: at 40 % its last
        # columns sat behind a sideways scroll beside empty space.
        output_width = "100%"
        if self.use_solas:
            metric_list = list(service.metrics_list)
        else:
            metric_list = list(self.task_metrics)
        metrics = widgets.Dropdown(options=metric_list, value=metric_list[0], style=_initial_style(),
                                   layout=_auto(), disabled=False)
        threshold_widget = widgets.BoundedFloatText(value=0.8, min=0, max=1000, step=0.01, style=_initial_style(),
                                                    layout=_auto(), disabled=False)

        def get_metric(metric_value, threshold):
            metric_value = self.metric_dict.get(metric_value, metric_value)
            if self.use_solas and metric_value in _SIGNED_LIBRARY_METRICS \
                    and getattr(service, "favorable_class", None) != 0:
                # The library reads a mean-difference threshold with its sign: below
                # zero when higher scores are favourable (the page shows its size).
                threshold = -threshold
            # The library-backed service draws its own figure, at its own size.
            page_size = {} if self.use_solas else {"figsize": _PAGE_METRIC_FIGSIZE}
            output = service.model_fairness(show="metrics", metric=metric_value, metric_threshold=threshold,
                                            **page_size, **_favorable_kwargs(service))
            # The solas-backed service shows its own table while it runs.
            _show_result(output, None if self.use_solas else {metric_value: "{:,.6f}"})

        return _metric_page(metrics, threshold_widget, get_metric, self.default_dict, output_width)

    # ------------------------------------------------------------------ segmented page
    def segment_panel(self):
        """The segmented page: the metric of every pair per segment of one feature."""
        service = self.equity_service
        if self.use_solas:
            metric_list, output_width = ["AIR"], "100%"
        else:
            metric_list, output_width = list(self.task_metrics), "80%"
        options, start = _segment_choices(service.pipeline.dataset)
        seg_col = widgets.Dropdown(options=options, value=start, style=_initial_style(), layout=_auto(),
                                   disabled=False)
        metrics_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], style=_initial_style(),
                                          layout=_auto(), disabled=False)
        bins_widget = widgets.BoundedIntText(value=5, min=0, max=100, style=_initial_style(), layout=_auto(),
                                             disabled=False)
        air_threshold_widget = widgets.BoundedFloatText(value=0.8, min=0, max=1000, step=0.01,
                                                        style=_initial_style(), layout=_auto(), disabled=False)

        def control_bins(col):
            bins_widget.disabled = service.meta_info.get(col) == "categorical"

        def get_segment(segment_feature, segment_bins, metric_threshold, metrics):
            metrics = self.metric_dict.get(metrics, metrics)
            # The library-backed service draws its own figure, at its own size.
            page_size = {} if self.use_solas else {
                "figsize": _pair_grid_figsize(len(service.fairness.reference_groups))}
            output = service.model_fairness(show="segmented", segment_feature=segment_feature, metric=metrics,
                                            metric_threshold=metric_threshold, segment_bins=segment_bins,
                                            **page_size, **_favorable_kwargs(service))
            _show_result(output, None if self.use_solas else {metrics: "{:.4f}"})

        def choose_default(metric_value):
            air_threshold_widget.value = self.default_dict[metric_value]

        bind_output(choose_default, {"metric_value": metrics_widget})
        bind_output(control_bins, {"col": seg_col})
        seg_output = bind_output(get_segment, {
            "segment_feature": seg_col, "segment_bins": bins_widget, "metric_threshold": air_threshold_widget,
            "metrics": metrics_widget})
        return _segment_page(metrics_widget, air_threshold_widget, seg_col, bins_widget, seg_output, output_width)

    # ------------------------------------------------------------------ thresholding page
    def cutoff_panel(self):
        """The thresholding page: fairness and performance over a grid of prediction cut-offs."""
        service = self.equity_service
        metric_list = list(self.task_metrics)
        # Any number may be typed; one outside the service's range is said, never clamped.
        bins_widget = widgets.IntText(value=20, disabled=False, style=_initial_style(), layout=_auto())
        metrics_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], disabled=False,
                                          style=_initial_style(), layout=_auto())
        performance_list = list(self.scoring)
        performance_metrics_widget = widgets.Dropdown(options=performance_list, value=performance_list[0],
                                                      disabled=False, style=_initial_style(), layout=_auto())
        prediction = service.get_df()[service.fairness.prediction_name].to_numpy(dtype=float)
        start = service.favorable_threshold
        # Before any stored threshold the slider starts at the grid cut-off nearest 0.5.
        start = 0.5 if start is None else float(start)
        grid = cutoff_grid(prediction, bins_widget.value)
        cutoff_threshold = widgets.FloatSlider(value=float(nearest_cutoff(grid, start)), min=float(grid[0]),
                                               max=float(grid[-1]), step=_grid_step(grid, 0.01), disabled=False,
                                               continuous_update=False, orientation="horizontal", readout=True,
                                               readout_format=THRESHOLD_FORMAT, layout=shared_layout(width="100%"))
        snapping = {"on": False}
        # The cut-off asked for (the stored one, or where the slider was let go) and the grid point shown for
        # it: the study is asked for the former and its caption names the grid point it computed at.
        asked = {"value": start, "shown": cutoff_threshold.value}

        def snap_slider(bins, requested):
            """Put the slider on the grid's cut-off nearest ``requested``, the one the study uses; return it."""
            grid = cutoff_grid(prediction, bins)
            chosen = float(nearest_cutoff(grid, float(requested)))
            snapping["on"] = True
            try:
                # Checked together: the new limits never pass through a minimum above the maximum.
                with cutoff_threshold.hold_trait_notifications():
                    cutoff_threshold.min, cutoff_threshold.max = float(grid[0]), float(grid[-1])
                    cutoff_threshold.step = _grid_step(grid, cutoff_threshold.step)
                    cutoff_threshold.value = chosen
            finally:
                snapping["on"] = False
            return chosen

        def choose_threshold(metrics, performance_metrics, bins, favorable_threshold):
            if snapping["on"]:
                return  # the slider moving onto the grid: the running call shows the study
            if not THRESHOLDING_BINS_FLOOR <= bins <= THRESHOLDING_BINS_CEILING:
                display(KvWidget.notification(
                    text=f"Grid Size should be from {THRESHOLDING_BINS_FLOOR} to {THRESHOLDING_BINS_CEILING}.",
                    signal_type="error"))
                return
            if favorable_threshold != asked["shown"]:
                asked["value"] = favorable_threshold  # the slider was moved
            asked["shown"] = snap_slider(bins, asked["value"])
            if np.isclose(asked["shown"], asked["value"], rtol=1e-9, atol=0.0):
                asked["value"] = asked["shown"]  # a slider position is a grid point, up to the float's last digits
            metrics = self.metric_dict.get(metrics, metrics)
            output = service.model_fairness(show="thresholding", metric=metrics,
                                            performance_metric=performance_metrics,
                                            favorable_threshold=asked["value"], thresholding_bins=bins,
                                            figsize=_pair_grid_figsize(len(service.fairness.reference_groups)),
                                            **_favorable_kwargs(service, threshold=False))
            output.show_message()
            if not isinstance(output.data, pd.DataFrame):
                return  # a refusal; a note on undefined ratios comes with its table
            # Four decimals, as the cut-off: the table keeps its last column inside a narrow output area.
            display(_styled(output.data, {metrics: "{:,.4f}", performance_metrics: "{:,.4f}",
                                          "Threshold": "{:" + THRESHOLD_FORMAT + "}"}))

        cutoff_output = bind_output(choose_threshold, {
            "metrics": metrics_widget, "performance_metrics": performance_metrics_widget,
            "favorable_threshold": cutoff_threshold, "bins": bins_widget})
        # The page's width: the table's last column (the score) stays in sight.
        cutoff_output = widgets.VBox([cutoff_output], layout=shared_layout(width="100%"))
        metrics_label = widgets.HTML("Fairness Metric:")
        performance_metrics_label = widgets.HTML("Performance Metric:")
        bins_label = widgets.HTML("Grid Size:")
        target_thres_label = widgets.HTML("Threshold:")
        cutoff_widget = col_align_input_template(
            cols_elements=[[metrics_label], [metrics_widget], KvWidget.margin_right, [performance_metrics_label],
                           [performance_metrics_widget], KvWidget.margin_right, [bins_label], [bins_widget]],
            cols_width=["120px", "15%", "10px", "140px", "15%", "10px", "70px", "15%"],
            layout=shared_layout(height="auto"))
        # The slider keeps a length one can drag along on a narrow page (at 40%
        # of ~560 px it was left ~55 px beside its label).
        thres_wid = widgets.HBox([widgets.Box([target_thres_label], layout=shared_layout(width="120px")),
                                  cutoff_threshold], layout=shared_layout(width="40%", min_width="min(100%, 380px)"))
        bi_ui0 = widgets.VBox([cutoff_widget, KvWidget.margin_right("10px"), thres_wid],
                              layout=shared_layout(width="100%"))
        cutoff_all_panel = widgets.VBox([bi_ui0, cutoff_output], layout=shared_layout(width="100%"))
        cutoff_all_panel.add_class("fix-img")
        return cutoff_all_panel

    # ------------------------------------------------------------------ binning page
    def feature_rebinning_panel(self):
        """The binning page: record per-feature binnings and study their fairness and performance."""
        service = self.equity_service
        metric_list = list(self.task_metrics)
        metrics = widgets.Dropdown(options=metric_list, value=metric_list[0], style=_initial_style(),
                                   layout=_auto(), disabled=False)
        performance_metrics_options = list(self.scoring)
        performance_metrics = widgets.Dropdown(options=performance_metrics_options,
                                               value=performance_metrics_options[0], style=_initial_style(),
                                               layout=_auto(), disabled=False)
        # No link unless the user chose a stylesheet: nothing is fetched from another machine.
        link = stylesheet_link()
        if link:
            display(widgets.HTML(link))
        self.table = OutputArea()
        cap_out = OutputArea()
        result_out = OutputArea()

        def plot_summary(feature_table):
            with self.table:
                clear_output()
            if feature_table.shape[0] == 0:
                return
            with self.table:
                display(_styled(feature_table, {}))

        plot_summary(service.get_binning_table())
        rebin_feature_list = [name for name, kind in zip(self.feature_names, self.feature_types)
                              if kind == "numerical"]
        rebin_feature = widgets.Dropdown(options=["Select Attribute"] + rebin_feature_list, value="Select Attribute",
                                         style=_initial_style(), layout=_auto(), disabled=False)
        rebin_type = widgets.Dropdown(options=["Quantile", "Uniform", "Custom"], value="Quantile",
                                      style=_initial_style(), layout=_auto(), disabled=False)
        space = widgets.Dropdown(options=["Quantile", "Custom"], value="Quantile", style=_initial_style(),
                                 layout=shared_layout(width="100%"), disabled=False)
        change_look(space, visibility="hidden")
        highlight_index = widgets.Text(value="", placeholder="", description="Highlight Index:",
                                       style=_initial_style(), layout=shared_layout(width="40%"), disabled=False)
        show_original_check = widgets.Checkbox(value=True, description="Show Original:",
                                               layout=shared_layout(width="40%", min_width="max-content"),
                                               disabled=False)
        # Wide enough for a custom range's read-out in the data's units ("143.50 – 2501.00").
        bin_range = widgets.FloatRangeSlider(value=[1, 5], min=0, max=10, step=1, readout=True, readout_format=".0f",
                                             disabled=False, layout=shared_layout(width="100%", min_width="280px"))
        clear_but_1 = widgets.Button(description="Clear All", button_style="danger", layout=_auto())
        clear_but_1.add_class("pbtn")
        fmt = "{:,.6f}"
        # While ADD empties the highlight text it shows the study itself: the
        # highlight view would run the whole search once more for nothing.
        state = {"adding": False, "notice": False}

        def request_names():
            metric = self.metric_dict.get(metrics.value, metrics.value)
            return metric, performance_metrics.value

        def binning_figsize():
            return _pair_grid_figsize(len(service.fairness.reference_groups))

        def status(text, signal_type):
            with cap_out:
                clear_output()
                display(KvWidget.notification(text=text, signal_type=signal_type))

        def set_range(low, high, value, step):
            # Checked together: a new range wholly above or below the old one
            # never passes through a minimum above the maximum.
            # The step is set before the value: the browser's slider puts a value on the steps it holds,
            # and the old step (1) would close a custom range of decimals to zero width.
            with bin_range.hold_trait_notifications():
                bin_range.min = low
                bin_range.max = high
                bin_range.step = step
                bin_range.value = value

        def show_related_range(method, feature):
            if method == "Custom":
                bin_label.value = "Custom Range: "
                bin_range.readout_format = ".2f"
                if feature == "Select Attribute":
                    set_range(0, 1, (0, 1), 0.01)
                    return
                # The user picks the range in the data's own units; the study reads model units.
                lo, hi = _feature_units(service, feature, service.get_binning_bound(feature), to_data=True)
                # Limits moved out to a round step's grid: the preselected range keeps the feature's
                # extremes, and the keyboard reaches round bounds.
                step = _round_step(float(lo), float(hi))
                low, high = _on_step_grid(lo, hi, step)
                set_range(low, high, (low, high), step)
                if lo == hi:
                    status(f'The feature "{feature}" holds a single value.', "info")
                return
            bin_label.value = "n_bins Range: "
            set_range(1, 10, (1, 5), 1)
            bin_range.readout_format = ".0f"

        def rebin_fea(b):
            method = rebin_type.value
            if rebin_feature.value == "Select Attribute":
                with cap_out:
                    clear_output()
                    display(KvWidget.notification(text="Choose a feature to re-bin first.", signal_type="error"))
                return
            if method == "Custom":
                binning_type = "custom"
                try:
                    check_custom_range(rebin_feature.value, bin_range.value)
                except KelvraError as refusal:
                    status(str(refusal), "error")
                    return
                binning_range = _feature_units(service, rebin_feature.value, bin_range.value, to_data=False)
            else:
                binning_type = method.lower()
                binning_range = [int(bin_range.value[0]), int(bin_range.value[1])]
            service.set_feature_bin(binning_feature=rebin_feature.value, binning_method=binning_type,
                                    binning_range=binning_range)
            plot_summary(service.get_binning_table())
            with cap_out:
                clear_output(wait=True)
                display(KvWidget.notification(text="Binning Applied", signal_type="info"))
            state["notice"] = False
            metric, perf_metrics = request_names()
            state["adding"] = True
            try:
                highlight_index.value = ""
            finally:
                state["adding"] = False
            with result_out:
                clear_output()
                # The view's own settings: the new study is drawn as the view shows it.
                output = service.model_fairness(show="binning", performance_metric=perf_metrics, metric=metric,
                                                binning_dict=service.binning_dict, binning_highlight=None,
                                                binning_original=show_original_check.value,
                                                figsize=binning_figsize(), **_favorable_kwargs(service))
                _show_result(output, {metric: fmt, perf_metrics: fmt})

        def show_binning_result(highlight, show_original, metric_choice=None, performance_choice=None):
            # Nothing recorded (never, or since Clear All): no study to show,
            # which would be the original configuration twice.
            if state["adding"] or not hasattr(service, "binning_config") or not service.binning_dict:
                return
            metric, perf_metrics = request_names()
            text = highlight_index.value
            chosen = None
            if text != "":
                try:
                    number = int(text)
                except ValueError:
                    status(f'"{text}" is not a configuration id.', "error")
                    state["notice"] = True
                    return
                if number < 0 or number > len(service.binning_settings) - 1:
                    status(f"No configuration has the ID {number}: the IDs are 0 to "
                           f"{len(service.binning_settings) - 1}.", "error")
                    state["notice"] = True
                else:
                    chosen = number
            if chosen is not None or text == "":
                if state["notice"]:
                    with cap_out:
                        clear_output()
                    state["notice"] = False
            with result_out:
                clear_output()
                output = service.model_fairness(show="binning", performance_metric=perf_metrics, metric=metric,
                                                binning_dict=service.binning_dict, binning_highlight=chosen,
                                                binning_original=show_original, figsize=binning_figsize(),
                                                **_favorable_kwargs(service))
                if output is None:
                    return
                output.show_message()
                if isinstance(output.data, pd.DataFrame):  # with a note on undefined ratios, if any
                    table = output.data if chosen is None else output.data.loc[output.data["ID"] == chosen]
                    display(_styled(table, {metric: fmt, perf_metrics: fmt}))

        # The metric choosers redraw the study too: the table beside them names the metrics it scores.
        bind_output(show_binning_result, {"highlight": highlight_index, "show_original": show_original_check,
                                          "metric_choice": metrics, "performance_choice": performance_metrics},
                    result_out)

        def clear_fea(b):
            service.binning_result = None
            service.binning_dict = {}
            plot_summary(service.get_binning_table())
            with result_out:
                clear_output()
            status("All binnings cleared.", "info")
            state["notice"] = False

        change_butt = widgets.Button(description="ADD", button_style="danger", layout=_auto())
        change_butt.add_class("pbtn")
        bind_click(change_butt, rebin_fea, cap_out)
        bind_click(clear_but_1, clear_fea, cap_out)

        col_4 = widgets.VBox([change_butt], layout=shared_layout(width="45%"))
        col_5 = widgets.VBox([clear_but_1], layout=shared_layout(width="45%"))
        change_box = widgets.HBox([col_4, col_5], layout=shared_layout(justify_content="space-between", width="30%"))
        setting_box = widgets.HBox([highlight_index, show_original_check])
        summary_all = widgets.VBox([change_box, KvWidget.margin_top("5px"), self.table, cap_out, KvWidget.divider(),
                                    widgets.VBox([setting_box, result_out], layout=shared_layout(width="80%"))])

        metrics_label = widgets.HTML("Fairness Metric:")
        feature_label = widgets.HTML("Binning Feature:")
        method_label = widgets.HTML("Method:")
        bin_label = widgets.HTML("n_bins Range: ")
        performance_metrics_label = widgets.HTML("Performance Metric:")
        bind_output(show_related_range, {"method": rebin_type, "feature": rebin_feature}, cap_out)

        binning_widget = col_align_input_template(
            cols_elements=[[metrics_label, feature_label], [metrics, rebin_feature], KvWidget.margin_right,
                           [performance_metrics_label, method_label], [performance_metrics, rebin_type],
                           KvWidget.margin_right, [space, bin_label], [space, bin_range]],
            cols_width=["120px", "13%", "10px", "140px", "13%", "10px", "100px", "25%"],
            layout=shared_layout(height="auto", overflow="visible"))
        fr_all_panel = widgets.VBox([binning_widget, KvWidget.margin_top("5px"), summary_all],
                                    layout=shared_layout(width="100%"))
        fr_all_panel.add_class("fix-img")
        return fr_all_panel

    # ------------------------------------------------------------------ distance page
    def data_comparing_panel(self):
        """A standalone page comparing the variables' distributions between the groups of every pair."""
        metric_list = ["PSI", "WD1", "KS"]
        metrics_widget = widgets.Dropdown(options=metric_list, value=metric_list[0],
                                          style=_initial_style(), disabled=False, layout=_auto())

        def data_compare(metrics):
            clear_output()
            if self.use_solas:
                # The solas-backed service has no distance comparison.
                display(KvWidget.notification(text="The distance comparison needs the FairnessAPI service.",
                                              signal_type="info"))
                return
            # The distances do not read the favourable response: none is passed, and none is stored.
            output = self.equity_service.model_fairness(show="data_comparing", distance_metric=metrics)
            if output is not None:
                output.show_message()

        fs_output = widgets.VBox([bind_output(data_compare, {"metrics": metrics_widget})],
                                 layout=shared_layout(width="80%"))
        metrics_label = widgets.HTML("Distance Metric:")
        bi_left_label = widgets.VBox([metrics_label], layout=shared_layout(width="120px"))
        bi_left_input = widgets.VBox([metrics_widget], layout=shared_layout(width="15%"))
        bi_ui0 = widgets.HBox([bi_left_label, bi_left_input], layout=shared_layout(height="auto"))
        fs_all_panel = widgets.VBox([bi_ui0, fs_output], layout=shared_layout(width="100%"))
        fs_all_panel.add_class("fix-img")
        return fs_all_panel

    # ------------------------------------------------------------------ the card
    def equity_board(self):
        """The tabbed fairness card: the setting page and the analysis pages."""
        if self.use_solas:
            fairness_list = ["Setting", "Metrics", "Segmented"]
        else:
            fairness_list = ["Setting", "Metrics", "Segmented", "Binning"]
            # A cut-off study moves a classifier's threshold; a regressor has none to move.
            if not _is_regressor(self.equity_service.estimator):
                fairness_list.append("Thresholding")
        builders = {"Setting": self.pair_panel, "Metrics": self.metric_panel, "Segmented": self.segment_panel,
                    "Binning": self.feature_rebinning_panel, "Thresholding": self.cutoff_panel}
        # Each title as wide as its text.
        toggle_buttons = widgets.ToggleButtons(options=fairness_list, disabled=False, description="",
                                               button_style="", style={"button_width": "auto"},
                                               _dom_classes=["narrow-tab-fairness"])
        # The setting page is built now; each analysis page the first time its tab is selected.
        cache = TabPages({name: builders[name] for name in fairness_list})
        cache.build("Setting")

        shown_inputs = [_page_inputs(self.equity_service)]

        def show_tab(toggle):
            # A kept page is shown as the user left it: its category chooser,
            # and the group row drawn for it, keep the user's choice.  Pages
            # computed on former pairs or a former favourable response are
            # built anew at their next show.
            inputs = _page_inputs(self.equity_service)
            if self.group_changed or inputs != shown_inputs[0]:
                cache.forget([name for name in fairness_list if name != "Setting"])
                self.group_changed = False
            shown_inputs[0] = inputs
            cache.show(toggle)

        inter_out = bind_tabs(show_tab, toggle_buttons)
        fairness_sub = widgets.VBox([toggle_buttons, inter_out])
        fairness_sub.add_class("card-with-tab")
        return fairness_sub

# ---------------------------------------------------------------------------- fairness comparison

# Columns of the comparison tables that identify a row; the others hold the
# models' metric values.
_COMPARE_ROW_COLUMNS = ("Group Index", "Group Category", "Reference Group", "Protected Group",
                        "Segment", "Lower Bound", "Upper Bound", "Range", "Value")


def _compare_formats(output, metric_key, number_format):
    """Number formats of a comparison table: the metric key's column and every model's value column."""
    formats = {metric_key: number_format}
    data = getattr(output, "data", None)
    if isinstance(data, pd.DataFrame):
        formats.update({name: number_format for name in data.columns
                        if name not in _COMPARE_ROW_COLUMNS and pd.api.types.is_float_dtype(data[name])})
    return formats


class FairnessComparePanel:
    def __init__(self, equity_contrast_service=None, platform="jupyter"):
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
        self.target_name = getattr(self.pipelines[first].dataset, "target_name", None)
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
        """The setting page: favourable response and the group pairs, set on every model at once."""
        service = self.equity_contrast_service
        return _GroupPairPage(self, service, is_regressor=service.is_regressor,
                              threshold_visible=not service.is_regressor, threshold_as_text=True).page

    def metric_panel(self):
        service = self.equity_contrast_service
        options = ["SMD"] if service.is_regressor else list(self.metric_dict.keys())
        style = {"description_width": "initial"}
        metrics = widgets.Dropdown(options=options, value=options[0], style=style, disabled=False,
                                   layout=shared_layout(width="auto"))
        threshold_widget = widgets.BoundedFloatText(value=0.8, min=0, max=1000, step=0.01, style=style,
                                                    disabled=False, layout=shared_layout(width="auto"))

        def get_metric(metric_value, threshold):
            metric_key = self.metric_dict.get(metric_value, metric_value)
            output = service.compare_fairness(show="metrics", metric=metric_key, metric_threshold=threshold,
                                              figsize=_PAGE_METRIC_FIGSIZE, **_favorable_kwargs(service))
            _show_result(output, _compare_formats(output, metric_key, "{:,.6f}"))

        return _metric_page(metrics, threshold_widget, get_metric, self.default_dict, "80%")

    def segment_panel(self):
        service = self.equity_contrast_service
        output_width = "80%"
        metric_list = ["SMD"] if service.is_regressor else list(self.metric_dict.keys())
        style = {"description_width": "initial"}
        auto = {"style": style, "layout": shared_layout(width="auto"), "disabled": False}
        options, start = _segment_choices(self.pipelines[self.model_list[0]].dataset)
        seg_col = widgets.Dropdown(options=options, value=start, **auto)
        metrics_widget = widgets.Dropdown(options=metric_list, value=metric_list[0], **auto)
        bins_widget = widgets.BoundedIntText(value=5, min=0, max=100, **auto)
        air_threshold_widget = widgets.BoundedFloatText(value=0.8, min=0, max=1000, step=0.01, **auto)

        def control_bins(col):
            bins_widget.disabled = service.meta_info[col] == "categorical"

        def get_segment(segment_feature, segment_bins, metrics, metric_threshold):
            metric_key = self.metric_dict.get(metrics, metrics)
            output = service.compare_fairness(show="segmented", segment_feature=segment_feature,
                                              segment_bins=segment_bins, metric=metric_key,
                                              metric_threshold=metric_threshold,
                                              figsize=_model_panels_figsize(len(service.fairness.reference_groups)),
                                              **_favorable_kwargs(service))
            _show_result(output, _compare_formats(output, metric_key, "{:.4f}"))

        def choose_default(metric_value):
            # Every metric label takes its own default, as on the metric page.
            if metric_value in self.default_dict:
                air_threshold_widget.value = self.default_dict[metric_value]

        bind_output(choose_default, {"metric_value": metrics_widget})
        bind_output(control_bins, {"col": seg_col})
        seg_output = bind_output(get_segment, {
            "segment_feature": seg_col, "segment_bins": bins_widget, "metric_threshold": air_threshold_widget,
            "metrics": metrics_widget})
        return _segment_page(metrics_widget, air_threshold_widget, seg_col, bins_widget, seg_output, output_width)

    def compare_all_panel(self):
        tab_names = ["Setting", "Metrics", "Segment"]
        toggle_buttons = widgets.ToggleButtons(options=tab_names, description="", button_style="", disabled=False,
                                               style={"button_width": "auto"})  # each title as wide as its text
        toggle_buttons.add_class("narrow-tab-fairness")

        # Each page is built at its first show and kept, so that it shows what
        # the user set on it; analysis pages computed on former pairs or a
        # former favourable response are built anew at their next show.
        service = self.equity_contrast_service
        pages = TabPages({"Setting": self.pair_panel, "Metrics": self.metric_panel, "Segment": self.segment_panel})
        shown_inputs = [_page_inputs(service)]

        def show_tab(toggle):
            if toggle not in pages.builders:
                return "Unsupported toggle"
            inputs = _page_inputs(service)
            if inputs != shown_inputs[0]:
                pages.forget(["Metrics", "Segment"])
            shown_inputs[0] = inputs
            pages.show(toggle)

        inter_out = bind_tabs(show_tab, toggle_buttons)
        return widgets.VBox([toggle_buttons, inter_out])
