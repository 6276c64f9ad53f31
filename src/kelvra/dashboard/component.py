"""Building blocks shared by the dashboard pages.

- ``col_align_input_template``: a form of side-by-side columns whose rows line up;
- ``original_scale_widget``: the "Original Scale" check box of the model pages;
- ``robustness_controls``, ``perturb_arguments``, ``method_follows_feature``:
  the controls of the robustness pages (one model or several) and their meaning;
- ``ModelParameterPanel``: the editors of one model's parameters, built from a
  parameter table of :mod:`kelvra.config.estimator_settings`;
- ``TabPages``: the pages behind a card's tab bar, each built the first time
  its tab is shown.

Importing this module builds no widget and displays nothing.
"""

import html
from collections.abc import Mapping
from types import SimpleNamespace

import ipywidgets as widgets
import numpy as np
from IPython.display import HTML, clear_output, display

from ..utils import KvWidget
from ..utils.shared_looks import change_look, changed_look, shared_layout

# Every form control of ipywidgets is one inline row high; labels placed beside
# controls get the same height, text centred, so that the rows of neighbouring
# columns share a centre line.
_ROW_HEIGHT = "var(--jp-widgets-inline-height, 28px)"
# The layout of a text label beside a control (see ``fit_label``).
_LABEL_LAYOUT = {"height": _ROW_HEIGHT, "min_width": "max-content", "flex_flow": "column",
                 "justify_content": "center"}


def col_align_input_template(*, cols_elements, cols_width, layout=None):
    """A form of columns side by side, one per entry of ``cols_elements``.

    Each entry is a list of widgets stacked top to bottom, or a callable (such
    as ``KvWidget.margin_right`` itself) that makes an empty gap column when
    called with the column's width.  ``cols_width`` holds one CSS width per
    entry.  The result is a new ``HBox``; ``form_columns(form)[i]`` is the
    column of entry ``i`` and its children are the given widgets themselves.
    A column of labels and the control columns after it (up to the next gap
    or label column) sit together in one row box that never wraps, so that a
    label stays beside its control when the form wraps on a narrow page.
    ``layout``, when given, becomes the box's layout (a shared layout without
    a flex flow gives way to the shared one with "row wrap" added).
    """
    cols_elements = list(cols_elements)
    cols_width = list(cols_width)
    if len(cols_elements) != len(cols_width):
        raise ValueError("cols_elements and cols_width should have the same length.")
    # Every column gets its whole layout and class when it is made: a widget a
    # notebook already shows sends a message for each trait changed later.
    for entry in cols_elements:
        if isinstance(entry, (list, tuple)):
            for item in entry:
                if not isinstance(item, widgets.Widget):
                    raise TypeError("A column should hold widgets only.")
                fit_label(item)
        elif not callable(entry):
            raise TypeError("A column should be a list of widgets or a gap maker such as "
                            "KvWidget.margin_right.")
    # A label column opens a pair, a gap closes it; the controls join the open pair.
    units = []
    for position, entry in enumerate(cols_elements):
        if not isinstance(entry, (list, tuple)):
            units.append(position)
        elif _is_label_column(entry) or not units or not isinstance(units[-1], list):
            units.append([position])
        else:
            units[-1].append(position)
    flex = {}
    for unit in units:
        if isinstance(unit, list) and len(unit) > 1:
            flex.update(_pair_flex([cols_width[position] for position in unit], unit))
    columns = []
    for position, (entry, width) in enumerate(zip(cols_elements, cols_width)):
        if callable(entry) and not isinstance(entry, (list, tuple)):
            columns.append(entry(width))
            continue
        # A column of labels widens to its longest label rather than wrap one
        # onto a second line, which the fixed row height would let spill
        # over the next row.
        # The same holds for any control that asks for a minimum width.
        # So does a column of drop-downs: squeezed to its share of a narrow
        # page, a drop-down would cut its choice ("All Featu...") and a
        # button its text.  Number and text fields and sliders take the
        # share they get.
        fitted = any(item.layout.min_width is not None or isinstance(item, (widgets.Dropdown, widgets.Button))
                     for item in entry)
        # Nothing in a column is clipped by it: a button's margin or a
        # slider's read-out may reach past its edge into the gap beside it.
        column_layout = shared_layout(width=width, min_width="max-content" if fitted else width,
                                       overflow="visible", **({"flex": flex[position]} if position in flex else {}))
        columns.append(widgets.VBox(list(entry), layout=column_layout, _dom_classes=["kv-form-col"]))
    children = [columns[unit] if not isinstance(unit, list) else columns[unit[0]] if len(unit) == 1
                else _pair_box([(columns[position], cols_width[position]) for position in unit])
                for unit in units]
    if layout is None:
        layout = shared_layout(width="100%", flex_flow="row wrap")
    elif layout.flex_flow is None:
        # On a page too narrow for every column, the columns that do not fit
        # move to a line below rather than past the page's edge.
        layout = changed_look(layout, flex_flow="row wrap")
    return widgets.HBox(children, layout=layout, _dom_classes=["kv-form"])


def _is_label_column(entry):
    return len(entry) > 0 and all(isinstance(item, (widgets.HTML, widgets.Label)) for item in entry)


def _css_width(width):
    """("px" or "%", the number) of a plain CSS width, else None."""
    for unit in ("px", "%"):
        if isinstance(width, str) and width.endswith(unit):
            try:
                return unit, float(width[:-len(unit)])
            except ValueError:
                return None
    return None


def _pair_flex(widths, positions):
    """{column position: its CSS flex} in a pair of columns of ``widths``; {} when a width is neither px nor %.

    A percentage becomes a share of the pair's room (the width stays for the
    record; the flex basis overrides it); a width in px stays.
    """
    parsed = [_css_width(width) for width in widths]
    if None in parsed:
        return {}
    return {position: f"{amount:g} 1 0%" if kind == "%" else "0 0 auto"
            for position, (kind, amount) in zip(positions, parsed)}


def _pair_box(unit):
    """A label column and its control columns in one row that never wraps.

    The box takes the sum of the columns' widths (the percentages still of the
    form's width); inside it a label column keeps its width and the control
    columns share the rest in proportion to their percentages (their flex, set
    by ``_pair_flex``).  When a width is neither in px nor in %, the columns
    keep their widths in a plain row.
    """
    columns = [column for column, _width in unit]
    if None in [_css_width(width) for _column, width in unit]:
        layout = shared_layout(flex_flow="row nowrap", overflow="visible")
    else:
        total = " + ".join(width for _column, width in unit)
        # Never narrower than what its columns must show (a drop-down's choice,
        # a label's text): with a width set and no minimum, a flex item's
        # minimum is that width, and a wider content would spill over the next pair.
        layout = shared_layout(width=f"calc({total})", min_width="min-content", flex_flow="row nowrap",
                                overflow="visible")
    return widgets.HBox(columns, layout=layout, _dom_classes=["kv-form-pair"])


def form_columns(form):
    """The columns of a form made by ``col_align_input_template``, one per entry, in order."""
    columns = []
    for child in form.children:
        if "kv-form-pair" in child._dom_classes:
            columns.extend(child.children)
        else:
            columns.append(child)
    return columns


def fit_label(item):
    """Give a text label (HTML or Label widget) the row height of the control beside it.

    Labels with a height chosen by their maker are left alone.  Used by the
    column forms and by pages that lay label/control pairs out themselves.
    """
    # A text label beside a control takes the control's row height.  Its text is
    # centred in that height: a "<p>" label keeps its paragraph margins, which
    # would otherwise push the text below the control's centre line.
    # The label is never narrower than its text: one line always fits the row
    # height, where a wrapped label would be cut at top and bottom.
    if isinstance(item, (widgets.HTML, widgets.Label)) and item.layout.height is None:
        # One message for the layout's settings, one for the class.
        change_look(item, **_LABEL_LAYOUT)
        item.add_class("kv-form-label")


def form_label(text, **layout):
    """A new HTML label of ``text`` laid out as ``fit_label`` lays one out (``layout`` added), all set
    when it is made."""
    return widgets.HTML(text, layout=shared_layout(**{**_LABEL_LAYOUT, **layout}), _dom_classes=["kv-form-label"])


def original_scale_widget():
    """A new "Original Scale" check box (value False) and the box that holds it."""
    checkbox = widgets.Checkbox(value=False, description="Original Scale", indent=False)
    return checkbox, widgets.HBox([checkbox])


def _make_editor(kind, args):
    """The editor widget of one parameter entry; the table's lists are copied."""
    if kind == "BoundedFloatText":
        value, low, high = args
        return widgets.BoundedFloatText(value=value, min=low, max=high,
                                        layout=shared_layout(width="auto"))
    if kind == "BoundedIntText":
        value, low, high = args
        return widgets.BoundedIntText(value=value, min=low, max=high,
                                      layout=shared_layout(width="auto"))
    if kind == "Dropdown":
        value, options = args
        return widgets.Dropdown(options=list(options), value=value, layout=shared_layout(width="auto"))
    if kind == "TagsInput":
        value, allowed = args
        return widgets.TagsInput(value=list(value), allowed_tags=list(allowed), allow_duplicates=False,
                                 layout=shared_layout(width="auto"))
    if kind == "Text":
        value, placeholder = args
        return widgets.Text(value=value, placeholder=placeholder, layout=shared_layout(width="auto"))
    raise ValueError(f"Unsupported editor kind {kind!r}.")


def _editor_value(kind, args):
    """The value a new editor of one parameter entry holds (a bounded number is held within its bounds)."""
    value = args[0]
    if kind == "BoundedFloatText":
        return min(max(float(value), args[1]), args[2])
    if kind == "BoundedIntText":
        return min(max(int(value), args[1]), args[2])
    if kind == "TagsInput":
        return list(value)
    return value


_EDITOR_KINDS = ("BoundedFloatText", "BoundedIntText", "Dropdown", "TagsInput", "Text")


class ParameterEditors(Mapping):
    """The editors of one model's parameters by label, made at the first look-up of one.

    A training page lists every model type and shows one model's editors at a
    time: made at once, the editors of models never opened were the most of
    the page's widgets.  ``value(label)`` reads what is set without making them.
    """

    def __init__(self, entries):
        self._entries = entries
        self._editors = None

    def _made(self):
        if self._editors is None:
            self._editors = {label: _make_editor(kind, args) for label, (kind, args) in self._entries.items()}
        return self._editors

    def __getitem__(self, label):
        return self._made()[label]

    def __iter__(self):
        return iter(self._entries)

    def __len__(self):
        return len(self._entries)

    def value(self, label):
        """The editor's value of ``label``; the value a new editor would hold while none is made."""
        if self._editors is None:
            return _editor_value(*self._entries[label])
        return self._editors[label].value


class ModelParameterPanel:
    """The parameter editors of one model type.

    ``parameter_dict`` maps a parameter name to ``[kind, args, label, default]``
    (the model tables of ``kelvra.config``).  Every entry with a label gets an
    editor, kept in ``model_config`` (a ``ParameterEditors``) under that label
    as written (leading blanks included); entries without a label are fixed
    values with no editor.  ``model_tuning_name`` holds the name the trained
    model is stored under.  Construction builds the name field only: the
    editors are made when one is first looked up or the panel is laid out.  It
    calls no service and displays nothing.  The table and its lists are never
    changed.
    """

    def __init__(self, display_name, parameter_dict):
        self.display_name = display_name
        entries = {}
        for name, entry in parameter_dict.items():
            kind, args, label, _default = entry
            if label == "":
                continue
            if kind == "":
                raise ValueError(f"Parameter {name!r} has a label but no editor.")
            if kind not in _EDITOR_KINDS:
                raise ValueError(f"Unsupported editor kind {kind!r}.")
            entries[label] = (kind, args)
        self.model_config = ParameterEditors(entries)
        self.model_tuning_name = widgets.Text(value=str(display_name) or "model",
                                              layout=shared_layout(width="auto"))
        self._panel = None

    def parameter_panel(self):
        """The box of the name field and every editor (built once, then the same box)."""
        if self._panel is None:
            self._panel = self._build()
        return self._panel

    def _build(self):
        labels = [widgets.Label("Model Name")] + [widgets.Label(label.strip()) for label in self.model_config]
        editors = [self.model_tuning_name] + list(self.model_config.values())
        # Two label/editor pairs a row: the first half of the entries on the
        # left, the rest on the right.
        half = (len(labels) + 1) // 2
        cols_elements = [labels[:half], editors[:half], KvWidget.margin_right,
                         labels[half:], editors[half:]]
        cols_width = ["150px", "30%", "20px", "150px", "30%"]
        if not labels[half:]:
            cols_elements, cols_width = cols_elements[:2], cols_width[:2]
        return col_align_input_template(cols_elements=cols_elements, cols_width=cols_width,
                                        layout=shared_layout(height="auto", width="100%"))


class TabPages(Mapping):
    """The pages behind a card's tab bar, each built the first time its tab is shown, then kept.

    ``builders`` maps a tab's name to a callable of no argument that returns its
    page.  A kernel publishes every widget a page makes, and a card that built
    all its pages at once sent thousands of messages in a second, more than a
    lagging front end's queue keeps: cards of a busy machine lost widgets.  A
    card therefore builds its first page when it opens and each other page when
    the user first selects it; the page is then kept, so that its controls and
    outputs stay as the user left them.  Read as a mapping, it holds the pages
    built so far, by name.
    """

    def __init__(self, builders):
        self.builders = dict(builders)
        self.pages = {}

    def __getitem__(self, name):
        return self.pages[name]

    def __iter__(self):
        return iter(self.pages)

    def __len__(self):
        return len(self.pages)

    def build(self, name):
        """The page of ``name``, built now when it is not built yet."""
        if name not in self.pages:
            # Stored at once: a builder that fails leaves the pages before it in place.
            self.pages[name] = self.builders[name]()
        return self.pages[name]

    def show(self, name, wrap=True):
        """Display the page of ``name`` in the current output, built first when needed.

        While a page is built, a line "Calculating <name>..." stands in its
        place.  ``wrap`` gives the page the class "inner-padding" (once): the
        page itself is shown, in no box of its own, which would be one more
        widget for the page to send.
        """
        if name not in self.pages:
            display(HTML(f'<p class="kv-building">Calculating {html.escape(str(name))}...</p>'))
            self.build(name)
            clear_output(wait=True)
        page = self.pages[name]
        if wrap and "inner-padding" not in page._dom_classes:
            page.add_class("inner-padding")
        display(page)
        return page

    def forget(self, names=None):
        """Drop the built pages of ``names`` (all by default): each is built anew at its next show."""
        for name in list(self.pages) if names is None else names:
            self.pages.pop(name, None)


__all__ = ["col_align_input_template", "form_columns", "fit_label", "form_label", "original_scale_widget", "ModelParameterPanel",
           "TabPages"]


def show_region_view(figure_area, data_area, request):
    """Run a region search (``request()`` returns its result) and show its figure and table.

    A raised failure empties both areas and is stated in the figure area before
    it goes on: the binding's own area is not on the page, and no stale figure
    or table may stay under the new settings.
    """
    try:
        res = request()
    except Exception as exc:
        show_view_failure(figure_area, data_area, exc)
        raise
    with figure_area:
        clear_output()
        res.show_message()
        res.show_figure()
    with data_area:
        clear_output()
        res.show_data(ndigits=4)


def show_view_failure(figure_area, data_area, exc):
    """Empty a view's figure and table areas and state ``exc`` in the figure area.

    For views whose binding area is not placed on the page: a failure would
    otherwise leave the previous figure and table standing under new settings.
    """
    with data_area:
        clear_output()
    with figure_area:
        clear_output()
        display(KvWidget.notification(text=f"{type(exc).__name__}: {exc}", signal_type="error"))


def robustness_controls(feature_names, scoring):
    """The controls of a robustness page and their aligned form.

    Returns a namespace with ``features`` ("All Features" then every name),
    ``method`` ("Raw Scale"/"Quantile Scale"), ``size`` (the noise step, 0.1
    within 0..100), ``metric`` (the keys of ``scoring``, the first selected),
    ``ratio`` (worst ratios 0.1..0.9, 0.2 selected) and ``form``: labels and
    controls in two rows of three label/control pairs.  Nothing is bound: each
    page binds its own views, in its own order.
    """
    style = {"description_width": "initial"}
    auto = shared_layout
    features = widgets.Dropdown(options=["All Features"] + list(feature_names), value="All Features",
                                disabled=False, style=style, layout=auto(width="auto"))
    method = widgets.Dropdown(options=["Raw Scale", "Quantile Scale"], value="Raw Scale", disabled=False,
                              style=style, layout=auto(width="auto"))
    metric_list = list(scoring.keys())
    metric = widgets.Dropdown(options=metric_list, value=metric_list[0], disabled=False,
                              layout=auto(width="auto"))
    size = widgets.BoundedFloatText(value=0.1, min=0, max=100, step=0.01, disabled=False, style=style,
                                    layout=auto(width="auto"))
    # Rounded so that 0.3 is 0.3: the services compare the ratio with exact values.
    ratios = [float(np.round(i * 0.1, 2)) for i in range(1, 10)]
    ratio = widgets.Dropdown(options=ratios, value=ratios[1], disabled=False, style=style,
                             layout=auto(width="auto"))
    form = col_align_input_template(
        cols_elements=[[widgets.HTML("Perturb:"), widgets.HTML("Metric:")],
                       [features, metric],
                       KvWidget.margin_right,
                       [widgets.HTML("Noise Scale:"), widgets.HTML("Worst Ratio:")],
                       [method, ratio],
                       KvWidget.margin_right,
                       [widgets.HTML("Noise Step:")],
                       [size]],
        cols_width=["80px", "15%", "10px", "80px", "15%", "10px", "80px", "15%"])
    return SimpleNamespace(features=features, method=method, size=size, metric=metric, ratio=ratio, form=form)


def perturb_arguments(feature, method):
    """The service's ``perturb_features`` and ``perturb_method`` for a robustness page's choices."""
    # "All Features" always means every feature, even beside a feature of that name.
    perturb_features = None if feature == "All Features" else feature
    if isinstance(perturb_features, str):
        perturb_features = [perturb_features]
    perturb_method = {"Raw Scale": "raw", "Quantile Scale": "quantile"}.get(method, method)
    return perturb_features, perturb_method


def method_follows_feature(method, feature_names, feature_types):
    """A callback that greys the noise-scale control out while a categorical feature is chosen.

    Categories are perturbed by resampling, whatever the scale; the control
    keeps its value, which the views still send.
    """
    def follow(feature):
        if feature == "All Features":
            method.disabled = False
            return
        position = np.where(np.array(feature_names) == feature)[0][0]
        method.disabled = feature_types[position] == "categorical"

    return follow


def ratio_follows_method(settling, label, immutable, ratio, cluster_counts, ratios):
    """The callback by which a resilience form's ratio control follows its method, inside ``settling``.

    Under "worst-cluster" it counts clusters (``cluster_counts``, plain ints: the
    dropdown hands back its own option objects and the service checks an
    integer; 8 chosen) and the immutable feature is greyed out; every other
    method takes a worst ratio (``ratios()``; 0.2 chosen).
    """
    def follow(method):
        with settling:
            if method == "worst-cluster":
                label.value = "Worst Clusers:"
                immutable.disabled = True
                ratio.options = list(cluster_counts)
                ratio.value = 8
            else:
                label.value = "Worst Ratio:"
                immutable.disabled = False
                ratio.options = ratios()
                ratio.value = 0.2

    return follow
