"""The data dashboards: choosing or uploading a dataset, its summary, and its preparation.

Both panels drive one data workflow service (``DataAPI``), reached as
``records_service``; they build pages, call the service and show what it
returns.  Every page builder returns one container for the caller to display;
callbacks are closures over the page's widgets.

Failures: the service reports its own through a result's ``msg``, which the
pages test before reading ``data``; errors of the unwrapped service calls
(``KelvraException``) become an "error" status line in the page's message area,
because in JupyterLab whatever a widget callback raises outside an output area
is never shown.  Any other exception is a bug and propagates.
"""

import copy
import weakref

import ipywidgets as widgets
from IPython.display import HTML, clear_output, display
from packaging import version

from ..data.csv_table import CsvTableError, read_csv_text
from ..data.identifiers import identifier_note
from ..data.numeric_text import text_in_numeric_note
from ..exceptions import KelvraError, KelvraException
from ..utils import KvWidget
from ..utils._html import escape_text
from ..utils.number_format import column_texts
from ..utils.page_output import OutputArea
from ..utils.results import joined_notes
from ..utils.shared_looks import change_look, shared_layout
from ..workflow.records_service import SUMMARY_DECIMALS
from .component import col_align_input_template
from .utils import bind_change, bind_click, bind_output, expand_notebook_scroll, is_jupyter_notebook, stylesheet_link

SELECT_DATA = "Select Data"
UPLOAD_DATA = "Upload new data"

# What the upload reading refuses, as the user is told (None: the error's own text).
_READ_FAILURES = (
    (UnicodeDecodeError, "The file is not UTF-8 text."),
    (CsvTableError, None),
)


def _widgets_8_or_later(widgets_version):
    return version.parse(widgets_version) >= version.parse("8.0.0")


def _post(area, text, signal_type="info"):
    """Replace what ``area`` shows with one status line."""
    with area:
        clear_output()
        display(KvWidget.notification(text=text, signal_type=signal_type))


def _read_csv(content, with_header):
    """The table of uploaded bytes: a DataFrame, or its bare values without a header row.

    A UTF-8 byte-order mark (spreadsheet "CSV UTF-8" exports) is dropped, so
    it never sticks to the first column name; decoding stays strict.  A row
    with more fields than the first line is refused, never read as an index.
    The bare values are objects, each column's own: one array of a single
    number type would turn whole numbers beside decimals into floats (and
    an identifier past 2**53 into another number).
    """
    table = read_csv_text(content.decode("utf-8-sig"), header=with_header)
    return table if with_header else table.to_numpy(dtype=object)


def _read_or_report(content, with_header):
    """``(data, None)``, or ``(None, message)`` when the bytes are no CSV table."""
    try:
        return _read_csv(content, with_header), None
    except tuple(kind for kind, _ in _READ_FAILURES) as exc:
        for kind, message in _READ_FAILURES:
            if isinstance(exc, kind):
                return None, message or str(exc)
        raise  # pragma: no cover - every caught kind is listed


def _uploaded_bytes(new_value, widgets_8):
    """The bytes of the first uploaded file in either value format; None when empty."""
    if widgets_8:
        if not new_value:
            return None
        return new_value[0]["content"].tobytes()
    if not new_value:
        return None
    return next(iter(new_value.values()))["content"]


def _config_html(config_info):
    # Names in the table come from the user's data: keep pandas' escaping on.
    return HTML(config_info.to_html(index=False, header=False, max_rows=100, max_cols=100, notebook=True))


class DataLoaderPanel:
    """The dataset chooser: a demonstration dataset by name, or a CSV upload.

    ``state_watch`` works as for ``DataPanel`` (called with "data"): a new
    table loaded over a prepared experiment says what it reset.
    """

    def __init__(self, records_service, state_watch=None):
        self.records_service = records_service
        self.state_watch = state_watch

    def _watch(self):
        return self.state_watch("data") if self.state_watch is not None else (lambda: None)

    @staticmethod
    def _show_reset(reset):
        if reset:
            display(KvWidget.notification(text=reset, signal_type="info"))

    def ingester_panel(self, data_list=[]):  # noqa: B006 - shared default, never changed
        """The chooser page: a dropdown of "Select Data" and ``data_list``, and its output area."""
        # A text would be offered one character per entry.
        if not isinstance(data_list, list) or not all(isinstance(name, str) for name in data_list):
            raise KelvraError("data_list should be a list of dataset names.")
        cap_out = OutputArea()

        def ingest(data_name):
            widgets_8 = _widgets_8_or_later(widgets.__version__)
            if data_name == SELECT_DATA:
                return
            if data_name == UPLOAD_DATA:
                self._upload_page(cap_out, widgets_8)
                return
            self._fetch(data_name, cap_out)

        data_select = widgets.Dropdown(options=[SELECT_DATA] + list(data_list), value=SELECT_DATA,
                                       disabled=False, style={"description_width": "initial"},
                                       layout=shared_layout(width="20%"))
        ingester_show = bind_output(ingest, {"data_name": data_select})
        return widgets.VBox([data_select, ingester_show])

    def _fetch(self, data_name, cap_out):
        service = self.records_service
        display(cap_out)
        with cap_out:
            clear_output()
            display(widgets.HTML("Loading..."))
        fetched = False
        with cap_out:
            res = service.load_online_data(data_name, mode=service.mode)
            fetched = True
        if not fetched:
            return  # the error is shown in the capture area, under "Loading..."
        if res.msg is None and res.data is None:
            _post(cap_out, f"No dataset is named {data_name}.", "error")
            return
        note = res if res.msg is not None and res.data is not None else None
        reset = self._watch()
        if res.data is not None:
            res = service.ingest(data=res.data)
        if res is not None and res.msg is not None:
            # A failed fetch or load must not leave the old table looking like the new one.
            with cap_out:
                clear_output()
                res.show_message()
            return
        with cap_out:
            clear_output()
            if note is not None:
                note.show_message()  # a cached copy fetched again, say
            self._show_reset(reset())
            display(service.get_dataframe())

    def _upload_page(self, cap_out, widgets_8):
        service = self.records_service
        csv_upload = widgets.FileUpload(accept=".csv", multiple=False, description="Upload Data",
                                        layout=shared_layout(width="30%", height="50px"))
        header_check = widgets.Checkbox(value=True, description="With Header", indent=True)

        resets = []

        def show_loaded():
            with cap_out:
                clear_output()
                self._show_reset(resets.pop() if resets else None)
                display(service.get_dataframe())

        def hand_over(data):
            """Give the table to the service; False (with the message shown) when it refuses it."""
            reset = self._watch()
            failed = service.ingest(data=data)
            if failed is not None and failed.msg is not None:
                with cap_out:
                    clear_output()
                    failed.show_message()
                return False
            resets[:] = [reset()]
            return True

        def read_data_f(change):
            content = _uploaded_bytes(change["new"], widgets_8)
            if content is None:
                return  # the control was emptied after a refused file
            with cap_out:
                clear_output()
                csv_upload.disabled = True
                display(widgets.HTML("Loading..."))
            self.content = content
            data, problem = _read_or_report(self.content, header_check.value)
            if problem is not None:
                # Shown under "Loading...". The control is emptied and enabled
                # again, so that a corrected file can be chosen on this page.
                with cap_out:
                    display(KvWidget.notification(text=problem, signal_type="error"))
                csv_upload.value = () if widgets_8 else {}
                csv_upload.disabled = False
                return
            if hand_over(data):
                show_loaded()

        def check_or_not(check):
            if not hasattr(self, "content"):
                return
            data, problem = _read_or_report(self.content, check)
            if problem is not None:
                display(KvWidget.notification(text=problem, signal_type="error"))
                return
            if not hand_over(data):
                return
            display(data)
            show_loaded()

        out = bind_output(check_or_not, {"check": header_check})
        bind_change(csv_upload, read_data_f, out)
        sig = widgets.HTML("File size limit 10MB for the widget")
        up_widgets = widgets.HBox([csv_upload])
        down_widgets = widgets.HBox([sig, header_check], layout=shared_layout(justify_content="flex-start"))
        upload_widgets = widgets.VBox([up_widgets, down_widgets])
        upload_all = widgets.VBox([upload_widgets, cap_out])
        display(upload_all)
        display(out)


# What an open preparation page says once a change of the column types or exclusions reset its preparation.
PREPARATION_RESET = ("The column types or exclusions changed, which reset this preparation: UPDATE prepares the "
                     "data again.")


def _fill():
    """A chooser's layout that fills its form column: the default 300px is cut by a narrow column."""
    return shared_layout(width="auto")


class DataPanel:
    """The data summary page and the data preparation page over one service.

    ``state_watch``, when given, is called with "metadata" or "preparation"
    before an action of the page and returns a function that, called after
    it, names the work the action reset (None when nothing); the page shows
    that sentence under its own notice.
    """

    def __init__(self, records_service=None, platform="jupyter", state_watch=None):
        self.records_service = records_service
        self.state_watch = state_watch
        self.exclude_lis = []
        self.space_style = "space-between"
        if platform == "colab":
            self.widget_size = "38%"
            self.space_size = "18%"
        else:
            self.widget_size = "45%"
            self.space_size = "1%"
        self.config_info = None
        self.slider_wid = None

    def _watch(self, cause):
        return self.state_watch(cause) if self.state_watch is not None else (lambda: None)

    @staticmethod
    def _post_done(area, text, reset):
        """The action's notice, and under it what the action reset."""
        _post(area, text)
        if reset:
            with area:
                display(KvWidget.notification(text=reset, signal_type="info"))

    # ------------------------------------------------------------------ summary
    def data_summary_panel(self):
        """The summary page: shape, attribute tables, type change and exclusion rows."""
        # The icon stylesheet only when one is set: the front end ships the font.
        link = stylesheet_link()
        if link:
            display(widgets.HTML(link))
        if is_jupyter_notebook():
            expand_notebook_scroll()
        numerical_output = OutputArea()
        categorical_output = OutputArea()
        cap_out = OutputArea()
        service = self.records_service

        def plot_summary(result):
            # Each column in one format, to four decimals at most; no "-0" for a mean of -2.5e-19.
            numerical = column_texts(result.data["Numerical"], SUMMARY_DECIMALS)
            categorical = result.data["Categorical"]
            for area, table in ((numerical_output, numerical), (categorical_output, categorical)):
                with area:
                    clear_output()
                    flags = table.iloc[:, 0].isin(service.dataset.excluded_feature).tolist()
                    display(KvWidget.table(table, exclude_list=flags))

        # Opening the page keeps the types and exclusions the data has (and
        # so its preparation and models); the page starts from them.
        dataset = service.dataset
        current = {} if dataset is None else dict(feature_type=dict(dataset.meta_info),
                                                  feature_exclude=list(dataset.excluded_feature))
        res = service.data_summary(silent=True, **current)
        if res.msg is not None:
            with cap_out:
                res.show_message()
            return widgets.VBox([cap_out])
        self.summary_result = res
        self.exclude_lis = list(dataset.excluded_feature)
        plot_summary(self.summary_result)
        note = joined_notes(text_in_numeric_note(dataset), identifier_note(dataset))
        if note is not None:
            _post(cap_out, note)

        def summarise_again(**exclusions_and_types):
            """A new summary stored and drawn; False (message shown) when the service refuses."""
            res = service.data_summary(feature_exclude=list(self.exclude_lis), silent=True,
                                       **exclusions_and_types)
            if res.msg is not None:
                with cap_out:
                    clear_output()
                    res.show_message()
                return False
            self.summary_result = res
            plot_summary(self.summary_result)
            return True

        def change_fea_type(b):
            if change_feature.value == "Select" or change_type.value == "Type":
                _post(cap_out, "Choose an attribute and a type first.", "error")
                return
            reset = self._watch("metadata")
            try:
                service.set_meta(change_feature.value, change_type.value)
            except KelvraException as exc:
                _post(cap_out, str(exc), "error")
                return
            # Exclusions made on this page are carried through the re-summary.
            if summarise_again(feature_type=dict(service.dataset.meta_info)):
                self._post_done(cap_out, "Change type Done", reset())

        def revert_fea(b):
            reset = self._watch("metadata")
            try:
                service.initialize_meta()
            except KelvraException as exc:
                _post(cap_out, str(exc), "error")
                return
            if summarise_again():
                self._post_done(cap_out, "Revert Done", reset())

        def exclude_fea(b):
            name = exclude_feature.value
            if name == "Select":
                _post(cap_out, "Choose an attribute first.", "error")
                return
            reset = self._watch("metadata")
            try:
                service.set_exclude(self.exclude_lis + [name])
            except KelvraException as exc:
                # The refused name is not kept: later exclusions must not resend it.
                _post(cap_out, str(exc), "error")
                return
            self.exclude_lis.append(name)
            plot_summary(self.summary_result)
            self._post_done(cap_out, 'Excluded attribute "{}"'.format(str(exclude_feature.value)), reset())

        def revert_fea_2(b):
            self.exclude_lis = []
            reset = self._watch("metadata")
            try:
                service.set_exclude(self.exclude_lis)
            except KelvraException as exc:
                _post(cap_out, str(exc), "error")
                return
            plot_summary(self.summary_result)
            self._post_done(cap_out, "Revert Done", reset())

        columns = copy.deepcopy(service.dataset.columns)
        selector = {"disabled": False, "style": {"description_width": "initial"}}
        change_feature = widgets.Dropdown(options=["Select"] + columns, value="Select",
                                          layout=shared_layout(width="20%"), **selector)
        change_type = widgets.Dropdown(options=["Type", "categorical", "numerical"], value="Type",
                                       layout=shared_layout(width="20%"), **selector)
        exclude_feature = widgets.Dropdown(options=["Select"] + columns, value="Select",
                                           layout=shared_layout(width="20%"), **selector)

        # Icon names go without the "fa-" prefix, which the front end adds.
        revert_but_1 = widgets.Button(description="", layout=shared_layout(width="25px"), icon="history",
                                      button_style="danger", tooltip="Revert types")
        revert_but_2 = widgets.Button(description="", layout=shared_layout(width="25px"), icon="history",
                                      button_style="danger", tooltip="Revert exclusions")
        revert_but_1.add_class("pbtn")
        bind_click(revert_but_1, revert_fea, cap_out)
        revert_but_2.add_class("pbtn")
        bind_click(revert_but_2, revert_fea_2, cap_out)
        change_butt = widgets.Button(description="OK", button_style="danger")
        change_butt.add_class("pbtn")
        bind_click(change_butt, change_fea_type, cap_out)
        exclude_butt = widgets.Button(description="OK", button_style="danger")
        exclude_butt.add_class("pbtn")
        bind_click(exclude_butt, exclude_fea, cap_out)

        change_text = widgets.HTML(value="Update Attribute:", layout=shared_layout(width="20%"))
        exclude_text = widgets.HTML(value="Exclude Attribute:", layout=shared_layout(width="20%"))
        space0 = widgets.Box(layout=shared_layout(width="20%"))
        space1 = widgets.Box(layout=shared_layout(width="14%"))
        but_space = widgets.HBox(layout=shared_layout(width="2px"))

        cr_butt = widgets.HBox([change_butt, but_space, revert_but_1], layout=shared_layout(width="20%"))
        change_box = widgets.HBox([change_text, change_feature, change_type, cr_butt, space1],
                                  layout=shared_layout(justify_content="space-between"))
        er_butt = widgets.HBox([exclude_butt, but_space, revert_but_2], layout=shared_layout(width="20%"))
        exclude_box = widgets.HBox([exclude_text, exclude_feature, er_butt, space0, space1],
                                   layout=shared_layout(justify_content="space-between"))

        # A table of many statistics is wider than a narrow notebook: it scrolls
        # sideways in its tab instead of running past the page's edge.
        for output in (numerical_output, categorical_output):
            change_look(output, overflow="auto hidden")
            output.add_class("kv-wide-canvas")
        summary_tab = widgets.Tab(children=[numerical_output, categorical_output])
        summary_tab.add_class("data-summary-tab")
        summary_tab.set_title(0, "Numerical Attributes")
        summary_tab.set_title(1, "Categorical Attributes")
        # The shape comes from the data: a plain text, escaped for the HTML widget.
        shape = widgets.HTML(value="Data Shape:{}".format(escape_text(self.summary_result.data["Shape"])))
        return widgets.VBox([shape, summary_tab, KvWidget.margin_top("5px"), change_box,
                             KvWidget.margin_top("5px"), exclude_box, cap_out])

    # -------------------------------------------------------------- preparation
    @staticmethod
    def _show_preparation(dataset, target, sample_weight, task_type, random_state, split_method, test_ratio):
        """Set the form to the dataset's preparation, where the form can hold it."""
        for chooser, held in ((target, dataset.target_name), (sample_weight, dataset.sample_weight_name)):
            if held is None:
                continue
            if held not in chooser.options and held in dataset.columns:
                # An excluded column may be the target or the weight (the preparation takes it): offered
                # with the included ones, the form holds it, where "None" would prepare without it at UPDATE.
                chooser.options = list(chooser.options) + [held]
            if held in chooser.options:
                chooser.value = held
        task_type.value = dataset.task_type
        random_state.max = max(random_state.max, dataset.random_state)
        random_state.value = dataset.random_state
        if dataset.split_method in ("random", "outer-sample"):
            split_method.value = dataset.split_method
            test_ratio.value = dataset.test_ratio

    def data_prepare_panel(self):
        """The preparation page: target, weight, task type, seed, split and test ratio."""
        service = self.records_service
        columns = service.dataset.included_feature
        cap_out = OutputArea()
        config_out = OutputArea()
        related = OutputArea()

        split_method_widget = widgets.Dropdown(options=["random", "outer-sample", "kmeans"], value="random",
                                               disabled=False, style={"description_width": "initial"},
                                               layout=_fill())
        # Not bounded: a bounded box would show 1.5 typed as 1, which UPDATE then
        # refuses; the box keeps what was typed and the refusal names it.
        test_ratio_widget = widgets.FloatText(value=0.2, step=0.01, disabled=False,
                                                     style={"description_width": "initial"},
                                                     layout=shared_layout(width="auto", overflow="hidden"))
        cluster_num_widget = widgets.BoundedIntText(value=4, min=1, max=8, disabled=False,
                                                    style={"description_width": "initial"},
                                                    layout=shared_layout(width="auto", overflow="hidden"))
        task_type_widget = widgets.Dropdown(options=["classification", "regression"], value="regression",
                                            disabled=False, style={"description_width": "initial"},
                                            layout=_fill())
        target_widget = widgets.Dropdown(options=columns, value=columns[-1], disabled=False,
                                         style={"description_width": "initial"},
                                         layout=_fill())
        sample_weight_widget = widgets.Dropdown(options=["None"] + columns, value="None", disabled=False,
                                                style={"description_width": "initial"},
                                                layout=_fill())
        random_state_widget = widgets.BoundedIntText(value=0, disabled=False,
                                                     style={"description_width": "initial"},
                                                     layout=shared_layout(width="auto",
                                                                           justify_content="flex-end"))

        # The cluster rows are numbered by the service with the split's own
        # clustering, so slider i sets the ratio of the rows the split puts in
        # cluster i.  A dataset that cannot be clustered still gets its page.
        preview_note = []

        def cluster_rows(num):
            """New rows for ``num`` clusters, or None (the message kept) when the data cannot be clustered."""
            res = service.cluster_preview(num, random_state=random_state_widget.value)
            if res.msg is not None:
                preview_note[:] = [res]
                return None
            preview_note.clear()
            rows = []
            for i in range(num):
                slider = widgets.FloatSlider(value=0.2, min=0, max=1, step=0.01, disabled=False,
                                             orientation="horizontal", readout=True, readout_format=".2f")
                # 200px of the row by its own layout: no box around the one label.
                label = widgets.HTML(value="Cluster " + str(i) + "(" + str(int(res.data[i])) + ") Test Ratio:",
                                     layout=shared_layout(width="200px"))
                rows.append(widgets.HBox([label, slider], layout=shared_layout(width="100%")))
            return rows

        self.slider_wid = cluster_rows(cluster_num_widget.value) or []

        def cluster_relate(num):
            clear_output()
            self.slider_wid = []
            rows = cluster_rows(num)
            if rows is None:
                preview_note[0].show_message()
                return
            self.slider_wid = rows
            ok_but = widgets.Button(description="OK", button_style="danger", layout=shared_layout(width="100%"))
            ok_but.add_class("pbtn")
            bind_click(ok_but, click_ok, cap_out)
            ok_btn = widgets.HBox([ok_but], layout=shared_layout(width="15%", height="60%"))
            ok_btn.add_class("split-btn")
            kmeans_area = widgets.HBox([widgets.VBox(self.slider_wid), ok_btn],
                                       layout=shared_layout(align_items="flex-end"))
            display(kmeans_area)

        if service.dataset.meta_info[columns[-1]] == "numerical":
            task_type_widget.value = "regression"
        else:
            task_type_widget.value = "classification"

        def prepare():
            if split_method_widget.value in ("random", "outer-sample"):
                test_ratio_val = test_ratio_widget.value
            else:
                test_ratio_val = [row.children[1].value for row in self.slider_wid]
            sample_weight_val = None if sample_weight_widget.value == "None" else sample_weight_widget.value
            return service.prepare_data(target=target_widget.value, split_method=split_method_widget.value,
                                        sample_weight=sample_weight_val, test_ratio=test_ratio_val,
                                        random_state=random_state_widget.value,
                                        task_type=task_type_widget.value, silent=True)

        def show_config():
            with config_out:
                clear_output()
                self.config_info = service.get_config()
                display(_config_html(self.config_info))

        def kmeans_unavailable():
            """True (with the reason shown) when "kmeans" is chosen but the data has no clusters."""
            if split_method_widget.value != "kmeans" or self.slider_wid:
                return False
            with cap_out:
                clear_output()
                if preview_note:
                    preview_note[0].show_message()
                else:
                    display(KvWidget.notification(text="No cluster to split by.", signal_type="error"))
            return True

        dataset = service.dataset
        if dataset.train_idx is not None:
            # Opening the page keeps the preparation the data has (and what
            # was built on it); the form starts from it.
            self._show_preparation(dataset, target_widget, sample_weight_widget, task_type_widget,
                                   random_state_widget, split_method_widget, test_ratio_widget)
            show_config()
            _post(cap_out, "Current Data Preparation Kept")
        else:
            res = prepare()
            show_config()
            with cap_out:
                clear_output()
                if res.msg is not None:
                    res.show_message()
                else:
                    self._post_done(cap_out, "Default Data Preparation Done",
                                    service.dataset.missing_fill_note())
        # A change of the types or exclusions (on the summary page, or in code) resets the preparation the
        # page shows: the page says so instead of "Kept" or "Done" for as long as it is open.
        page_area = weakref.ref(cap_out)

        def preparation_reset():
            area = page_area()
            if area is None or area.comm is None:
                return False
            with config_out:
                clear_output()
            _post(area, PREPARATION_RESET, "warn")
            return True

        service.on_preparation_reset(preparation_reset)

        def click_ok(b):
            if kmeans_unavailable():
                return
            reset = self._watch("preparation")
            res = prepare()
            show_config()
            if res.msg is not None:
                with cap_out:
                    clear_output()
                    res.show_message()
            else:
                self._post_done(cap_out, "Update Data Preparation Done",
                                joined_notes(service.dataset.missing_fill_note(), reset()))

        # The cluster area and its binding to the count are made once per page;
        # later "kmeans" updates rerun the clustering in that same area, so a
        # count change clusters once, however often UPDATE was pressed.
        cluster_area = {}

        def show_cluster_area():
            if not cluster_area:
                k_label = widgets.HTML(value="<p>n_Clusters:</p>")
                slider_wid = bind_output(cluster_relate, {"num": cluster_num_widget})
                slider_wid.layout = shared_layout(margin="0px", width="100%")
                kmeans_widget = col_align_input_template(cols_elements=[[k_label], [cluster_num_widget]],
                                                         cols_width=["120px", "20%"])
                control_wid = widgets.VBox([KvWidget.divider(), kmeans_widget, slider_wid])
                cluster_area["box"] = widgets.VBox([control_wid], layout=shared_layout(width="100%"))
                cluster_area["out"] = slider_wid
            else:
                with cluster_area["out"]:
                    cluster_relate(cluster_num_widget.value)
            test_ratio_widget.disabled = True
            with related:
                clear_output()
                display(cluster_area["box"])

        def click_update(b):
            if kmeans_unavailable():
                return
            reset = self._watch("preparation")
            res = prepare()
            with cap_out:
                clear_output()
                res.show_message()
            if res.msg is not None:
                return
            if split_method_widget.value == "kmeans":
                show_cluster_area()
            else:
                with related:
                    clear_output()
                test_ratio_widget.disabled = False
            self._post_done(cap_out, "Update Data Preparation Done",
                            joined_notes(service.dataset.missing_fill_note(), reset()))
            show_config()

        def follow_method(change):
            # The form shows what UPDATE will send: the cluster ratios while
            # "kmeans" is chosen, else the test ratio, enabled.
            if change["new"] == "kmeans":
                show_cluster_area()
                return
            test_ratio_widget.disabled = False
            with related:
                clear_output()

        bind_change(split_method_widget, follow_method, cap_out)

        held_ratios = dataset.test_ratio if dataset.train_idx is not None and dataset.split_method == "kmeans" \
            else None
        if isinstance(held_ratios, (list, tuple)) and 1 <= len(held_ratios) <= cluster_num_widget.max:
            # A k-means preparation is shown as it was made, its sliders at the ratios of its clusters (those
            # of its seed, on the form): a form left on "random" and 0.2 would make that split at UPDATE.
            split_method_widget.value = "kmeans"
            cluster_num_widget.value = len(held_ratios)
            show_cluster_area()
            if len(self.slider_wid) == len(held_ratios):
                for row, ratio in zip(self.slider_wid, held_ratios):
                    row.children[1].value = float(ratio)

        def follow_seed(change):
            # The split clusters with the seed on the form: shown, the sliders
            # name the clusters of that seed, not of the seed they were made with.
            if split_method_widget.value == "kmeans" and cluster_area:
                with cluster_area["out"]:
                    cluster_relate(cluster_num_widget.value)

        bind_change(random_state_widget, follow_seed, cap_out)

        update_btn = widgets.Button(description="UPDATE", button_style="danger",
                                    layout=shared_layout(width="120px"))
        update_btn.add_class("pbtn")
        bind_click(update_btn, click_update, cap_out)
        split = widgets.HBox([update_btn], layout=shared_layout(width="100%", justify_content="space-between"))
        split.add_class("split-btn")
        target_label = widgets.HTML("<p>Target Variable:</p>")
        sample_weight_label = widgets.HTML("<p>Sample Weight:</p>")
        type_label = widgets.HTML("<p>Task Type:</p>")
        random_seed_label = widgets.HTML("<p>Random Seed:</p>")
        split_method_label = widgets.HTML("<p>Split Method:</p>")
        holdout_label = widgets.HTML("<p>Test Ratio:</p>")
        cols_elements = [
            [target_label, split_method_label],
            [target_widget, split_method_widget],
            KvWidget.margin_right,
            [type_label, random_seed_label],
            [task_type_widget, random_state_widget],
            KvWidget.margin_right,
            [sample_weight_label, holdout_label],
            [sample_weight_widget, test_ratio_widget],
        ]
        cols_width = ["120px", "20%", "10px", "120px", "20%", "10px", "120px", "20%"]
        forms = col_align_input_template(cols_elements=cols_elements, cols_width=cols_width)
        # Where the notebook is narrower than the form (JupyterLab with its
        # file browser open), the columns that do not fit move to a line below:
        # hidden or scrolled, the last column would be out of sight.
        forms.layout = shared_layout(flex_flow="row wrap")
        # UPDATE after every field: a full-width last item of the wrapping row
        # always starts a line of its own, below the fields however they wrap.
        forms.children += (widgets.VBox([KvWidget.margin_top("5px"), split], layout=shared_layout(width="100%")),)
        forms.add_class("form")
        compare_all = widgets.VBox([
            forms,
            widgets.Box([related], layout=shared_layout(overflow="hidden")),
            KvWidget.divider(),
            widgets.HBox([config_out], layout=shared_layout(width="50%")),
            cap_out,
        ])
        compare_all.add_class("card")
        return compare_all


__all__ = ["DataLoaderPanel", "DataPanel"]
