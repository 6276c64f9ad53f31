"""Model training dashboard: tick built-in models, edit their parameters, train, rank and register.

The page drives one ``ModelAPI``: a RUN click converts every editor value with
``param_render``, has the service build and train the ticked models one after
another (their own output goes to an area that is never shown), refreshes the
leaderboard after each model and rebuilds the registration box so that the new
models can be registered.  The page computes nothing itself.
"""

import ipywidgets as widgets
import numpy as np
import pandas as pd
from IPython.display import HTML, clear_output, display

from ..utils.page_output import OutputArea
from .utils import bind_click, expand_colab_cell_height, notice_area, stylesheet_link
from .component import ModelParameterPanel
from ..utils import KvWidget
from ..utils.shared_looks import shared_layout
from ..config import param_render
from ..exceptions import KelvraError, KelvraException
from ..workflow.estimator_service import SCORE_DIGITS, TIME_DIGITS

# The registration dropdown's entry for "no model chosen".
_NO_CHOICE = "Select Model"
# Version suffixes tried for a name that is taken: name_v2 ... name_v9999.
_LAST_VERSION = 9999


def shown_leaderboard(table):
    """A leaderboard as the page shows it: every score to 4 decimals and every time to 1, NaN as "NaN".

    The service's board holds the rounded numbers; shown as they are, 0.746
    would stand beside 0.7463 and a time of 0 beside 0.1.
    """
    if table is None:
        return None
    shown = table.copy()
    for column in shown.columns:
        digits = TIME_DIGITS if column == "Time" else SCORE_DIGITS
        if column != "Model" and pd.api.types.is_float_dtype(shown[column].dtype):
            shown[column] = [("NaN" if np.isnan(v) else f"{v:.{digits}f}") for v in shown[column].to_numpy()]
    return shown


def failure_text(exc):
    """One line stating an error: a library refusal as its message, anything else with its type."""
    if isinstance(exc, KelvraException):
        return str(exc)
    text = str(exc).strip()
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _show_weightless_note(service):
    """The service's note on test rows that all weigh 0 (every test score NaN), when it has one."""
    note = service.weightless_test_note()
    if note:
        display(KvWidget.notification(text=note, signal_type="info"))


class ModelTrainingPanel:
    def __init__(self, platform=None, experiment=None, dataset=None, model_lis=None, model_name_dict=None,
                 model_item=None):
        self.platform = platform
        self.experiment = experiment
        self.dataset = dataset
        self.model_lis = [] if model_lis is None else model_lis
        self.model_name_dict = {} if model_name_dict is None else model_name_dict
        self.model_item = {} if model_item is None else model_item
        self.model_info_dict = {}
        self.click_dict = {}
        self.config_compare = {}
        # Why each model of the last run failed (model name -> one line); the
        # page names the failed models only, the reasons stay here.
        self.training_failures = {}
        for model_key, parameter_dict in self.model_item.items():
            self.config_compare[model_key] = {}
            for param, entry in parameter_dict.items():
                if entry[2] != "":
                    self.config_compare[model_key][param] = entry[2]
        expand_colab_cell_height(platform)
        display(HTML(stylesheet_link() + " "))

    # ------------------------------------------------------------ registration
    def register_panel(self, cap_out, d_out):
        experiment = self.experiment
        failed = set(experiment.training_failed_list)
        # Insertion order of the trained models, so the options are stable.
        trained_list = [name for name in experiment.custom_model_dict if name not in failed]

        reg_feature = widgets.Dropdown(options=[_NO_CHOICE] + trained_list, value=_NO_CHOICE,
                                       description="Model Name:", disabled=False,
                                       style={"description_width": "initial"},
                                       layout=shared_layout(width="55%"))

        def register_m(b):
            model_name = reg_feature.value
            if model_name == _NO_CHOICE:
                with cap_out:
                    clear_output()
                    display(KvWidget.notification(text="Please select a model to register", signal_type="info"))
                return
            if model_name in experiment.registered_pipeline:
                with cap_out:
                    clear_output()
                    display(KvWidget.notification(text="The model is already registered", signal_type="warn"))
                return
            try:
                experiment.register_model(experiment.custom_model_dict[model_name], name=model_name)
            except Exception as exc:
                # A refused registration is said on the page; the registered
                # table stays as it was.
                with cap_out:
                    clear_output()
                    display(KvWidget.notification(text=f"Register {model_name} failed: {failure_text(exc)}",
                                                  signal_type="error"))
                return
            with cap_out:
                clear_output()
                display(KvWidget.notification(text="Register " + model_name + " Done", signal_type="info"))
                # The registered board's test scores are NaN when the test rows all weigh 0: said, as
                # register says it.
                _show_weightless_note(experiment)
            with d_out:
                df = experiment.get_leaderboard_registered()
                clear_output()
                leaderboard_panel = widgets.VBox([
                    KvWidget.divider(),
                    widgets.HTML("<h4 style='margin-top: 5px;margin-bottom: 0px;'>Registered Model</h4>")])
                display(leaderboard_panel)
                display(KvWidget.table(shown_leaderboard(df)))

        reg_butt = widgets.Button(description="Register", disabled=False, button_style="danger",
                                  layout=shared_layout(width="40%"))
        reg_butt.add_class("pbtn")
        bind_click(reg_butt, register_m, cap_out)
        return widgets.HBox([reg_feature, reg_butt],
                            layout=shared_layout(align_items="center", justify_content="space-between",
                                                  width="100%"))

    # ------------------------------------------------------------ training
    def train_register_panel(self):
        train_leaderboard_out = OutputArea()
        reg_leaderboard_out = OutputArea()
        # Under RUN: where the card says it is out of date, once, whichever of its buttons is pressed.
        train_cap_out = notice_area(OutputArea())
        prog_out = OutputArea()
        reg_out = OutputArea()
        reg_cap_out = OutputArea()
        train_out_mute = OutputArea()

        experiment_score_list = list(self.dataset.scoring.keys())
        train_metrics = widgets.Dropdown(options=experiment_score_list, value=experiment_score_list[0],
                                         description="Rank Metric:", disabled=False,
                                         style={"description_width": "initial"},
                                         layout=shared_layout(width="55%"))
        reg_box = self.register_panel(reg_cap_out, reg_leaderboard_out)
        with reg_out:
            clear_output()
            display(reg_box)

        def show_registration_box():
            box = self.register_panel(reg_cap_out, reg_leaderboard_out)
            with reg_out:
                clear_output()
                display(box)

        def show_leaderboard(df):
            with train_leaderboard_out:
                clear_output()
                leaderboard_panel = widgets.VBox([
                    KvWidget.divider(),
                    widgets.HTML("<h4 style='margin-top: 0px;margin-bottom: 0px;'>Leaderboard</h4>")])
                display(leaderboard_panel)
                # Ranked rows keep their record order as index: the table shows the rank order only.
                display(KvWidget.table(None if df is None else shown_leaderboard(df.reset_index(drop=True))))

        def train_data_f(b):
            experiment = self.experiment
            if not any(self.model_info_dict[key]["check"].value for key in self.model_lis):
                with train_cap_out:
                    clear_output()
                    display(KvWidget.notification(text="Tick a model to train first.", signal_type="info"))
                return
            with train_cap_out:
                clear_output()
            # The failures the run reports are its own: a training call from code leaves its failed
            # names in the service too.
            experiment.training_failed_list = []
            # A run that stops before any model is trained gives the service
            # back the configuration it had, so that it keeps working.
            held = (experiment.model_list, experiment.model_config)
            run = {"started": False, "trained": []}
            self.training_failures = {}
            try:
                _run(experiment, run)
            except BaseException as exc:
                if not run["started"]:
                    experiment.model_list, experiment.model_config = held
                interrupted = not isinstance(exc, Exception)
                with train_cap_out:
                    clear_output()
                    _show_failed(experiment)
                    _show_notes(experiment, run["trained"])
                    if interrupted:
                        display(KvWidget.notification(text="Training interrupted.", signal_type="warn"))
                    else:
                        display(KvWidget.notification(text=f"Training stopped: {failure_text(exc)}",
                                                      signal_type="error"))
                experiment.training_failed_list = []
                if interrupted:
                    # An interrupt or exit request goes on to the kernel.
                    raise
            else:
                with train_cap_out:
                    clear_output()
                    _show_failed(experiment)
                    experiment.training_failed_list = []
                    display(KvWidget.notification(text="Model Training Done", signal_type="info"))
                    _show_notes(experiment, run["trained"])
                    if run["trained"]:
                        # The models trained are scored on test rows that may all weigh 0, as model_train says.
                        _show_weightless_note(experiment)
            finally:
                with prog_out:
                    clear_output()
                show_registration_box()

        def _show_failed(experiment):
            if experiment.training_failed_list:
                display(KvWidget.notification(
                    text="Model " + str(list(experiment.training_failed_list)) + " Training Failed",
                    signal_type="error"))

        def _show_notes(experiment, trained):
            # What the service says of a trained model (unseen test categories,
            # a collapsed network), one line per model.
            for model_name in trained:
                note = experiment.training_notes.get(model_name)
                if note:
                    display(KvWidget.notification(text=f"{model_name}: {note}", signal_type="info"))

        def _run(experiment, run):
            """The steps of one run; ``run["started"]`` turns true when the first model starts training."""
            model_list_to_train = [key for key in self.model_lis if self.model_info_dict[key]["check"].value]
            experiment.model_list = model_list_to_train
            c = 0
            pro4 = widgets.IntProgress(min=0, max=len(model_list_to_train), description="",
                                       style={"description_width": "initial"})
            pro4.add_class("progress-train")
            pro4.value = c
            with prog_out:
                display(pro4)

            set_config = {}
            for p_model_name, v in self.config_compare.items():
                set_config[p_model_name] = {}
                flis = experiment.model_dict[p_model_name].get_feature_names()
                for param, wid in v.items():
                    editors = self.model_info_dict[p_model_name]["parameter"]
                    try:
                        value_ = param_render(p_model_name, param, editors.value(wid), flis=flis)
                    except Exception as exc:
                        shown = self.model_name_dict.get(p_model_name, p_model_name)
                        raise KelvraError(f"{shown}, {wid.strip()}: {failure_text(exc)}") from exc
                    set_config[p_model_name][param] = value_
            config = experiment.model_config_setting(set_config)
            experiment.model_config = config

            # Names by model key: a typed name stays with its own model.
            for key in model_list_to_train:
                typed = self.model_info_dict[key]["tuning_name"].value
                if not isinstance(typed, str) or not typed.strip() or typed == _NO_CHOICE:
                    raise KelvraError(f'The name of {self.model_name_dict.get(key, key)} should be a '
                                      f'non-empty text other than "{_NO_CHOICE}".')
            model_dict = experiment.model_prepare()

            for single_model in self.model_lis:
                if single_model in model_dict:
                    single_model_name = self.model_info_dict[single_model]["tuning_name"].value
                    pipeline = model_dict[single_model]
                    model_name = _free_name(experiment, single_model_name)
                    c += 1
                    if model_name is None:
                        experiment.training_failed_list.append(single_model_name)
                        self.training_failures[single_model_name] = (
                            f"No free name: {single_model_name} up to {single_model_name}_v{_LAST_VERSION} "
                            "are taken.")
                        pro4.value = c
                        continue
                    pro4.description = "Training {}:".format(model_name)
                    run["started"] = True
                    stop = None
                    df = None
                    with train_out_mute:
                        # The hidden area would swallow whatever is raised in
                        # it: carry interrupts and leaderboard errors out.
                        try:
                            experiment.singlerun(pipeline, model_name)
                            run["trained"].append(model_name)
                        except Exception as exc:
                            experiment.training_failed_list.append(model_name)
                            self.training_failures[model_name] = failure_text(exc)
                        except BaseException as exc:
                            stop = exc
                        if stop is None:
                            try:
                                df = experiment.get_leaderboard(train_metrics.value)
                            except BaseException as exc:
                                stop = exc
                    if stop is not None:
                        raise stop
                    show_leaderboard(df)
                pro4.value = c

        train_button = widgets.Button(description="RUN", button_style="danger", layout=shared_layout(width="40%"))
        train_button.add_class("pbtn")
        bind_click(train_button, train_data_f, train_cap_out)
        run_button = widgets.HBox([train_metrics, train_button],
                                  layout=shared_layout(display="flex", flex_flow="row", align_items="center",
                                                        justify_content="space-between", width="100%"))
        train_but = OutputArea()
        with train_but:
            display(run_button)
        train_out_panel = widgets.VBox([train_leaderboard_out, prog_out, train_cap_out])
        content_class = "register-btn-colab" if self.platform == "colab" else "register-btn"
        reg_out.add_class(content_class)
        register_title = widgets.HTML(value="<h4 style='margin-top: 0px;'>Register Trained Model</h4>")
        register_out_panel = widgets.VBox([register_title, reg_out, KvWidget.margin_top("10px"), reg_cap_out,
                                           reg_leaderboard_out])
        return train_but, train_out_panel, register_out_panel

    # ------------------------------------------------------------ checklist
    def model_setting_panel(self, config_output):
        self.last_but = 0
        model_box_lis = []

        def define_click(model_name):
            def f(b):
                if self.last_but == model_name:
                    with config_output:
                        self.last_but = 0
                        clear_output()
                else:
                    self.last_but = model_name
                    info = self.model_info_dict[model_name]
                    # The editors' form is laid out the first time it is shown, then kept.
                    if info["parameter_panel"] is None:
                        info["parameter_panel"] = parameter_objects[model_name].parameter_panel()
                    with config_output:
                        clear_output()
                        display(info["parameter_panel"])
            return f

        parameter_objects = {}

        for ind_, parameter_dict in self.model_item.items():
            self.model_info_dict[ind_] = {}
            tmp_parameter_object = ModelParameterPanel(self.model_name_dict[ind_], parameter_dict)
            # A trained model is stored under the typed name; it starts as the
            # model key, the name the code interface trains the model under.
            tmp_parameter_object.model_tuning_name.value = str(ind_)
            self.model_info_dict[ind_]["tuning_name"] = tmp_parameter_object.model_tuning_name
            self.model_info_dict[ind_]["parameter"] = tmp_parameter_object.model_config
            self.model_info_dict[ind_]["parameter_panel"] = None
            parameter_objects[ind_] = tmp_parameter_object
            self.click_dict[ind_] = define_click(ind_)
            check = widgets.Checkbox(value=False, description=self.model_name_dict[ind_], indent=False,
                                     layout=shared_layout(width="100%"))
            self.model_info_dict[ind_]["check"] = check
            # ipywidgets 8 names icons without the "fa-" prefix ("cog" renders fa-cog).
            button = widgets.Button(description="", button_style="danger", icon="cog", tooltip="Parameters",
                                    layout=shared_layout(width="35px", height="25px"), _dom_classes=["pbtn"])
            self.model_info_dict[ind_]["button"] = button
            bind_click(button, self.click_dict[ind_], config_output)
            box = widgets.HBox([check, button],
                               layout=shared_layout(display="flex", flex_flow="row", align_items="center",
                                                     width="100%"), _dom_classes=["list-item"])
            self.model_info_dict[ind_]["box"] = box
            model_box_lis.append(box)

        return widgets.Box(model_box_lis,
                           layout=shared_layout(display="flex", flex_flow="column", align_items="center",
                                                 width="99%"), _dom_classes=["list"])

    # ------------------------------------------------------------ page
    def train_all_panel(self):
        config_output = OutputArea()
        model_box = self.model_setting_panel(config_output)
        train_but, train_out_panel, register_out_panel = self.train_register_panel()
        title = widgets.HTML("<h4 style='margin: 10px 0px;'>Choose Model</h4>")
        left = widgets.Box([title, model_box, train_but],
                           layout=shared_layout(display="flex", flex_flow="column", width="50%"))
        # The parameter editors (two label/editor pairs a row) need about
        # 700px: where the half beside the list is narrower, they move below
        # it, and on a page narrower still their form wraps in the page's width.
        right = widgets.Box([config_output], layout=shared_layout(display="flex", flex_flow="column", width="48%",
                                                                   min_width="min(700px, 100%)"))
        right.add_class("fix-config-from-overflow")
        content_width = "80%" if self.platform == "colab" else "99%"
        model_config_box = widgets.Box([left, right],
                                       layout=shared_layout(display="flex", flex_flow="row wrap",
                                                             justify_content="space-between", width=content_width))
        model_up = widgets.VBox([model_config_box, KvWidget.margin_top("20px"), train_out_panel,
                                 KvWidget.margin_top("15px"), KvWidget.divider(), register_out_panel])
        model_up.add_class("card")
        return model_up


def _free_name(experiment, name):
    """``name``, else the first of name_v2 ... name_v9999 that no trained or registered model holds."""
    # Registered outside models have a training record but no trained
    # pipeline: their names are taken too.
    taken = set(experiment.custom_model_dict) | set(experiment.training_record)
    if name not in taken:
        return name
    for v_num in range(2, _LAST_VERSION + 1):
        temp_name = name + "_v" + str(v_num)
        if temp_name not in taken:
            return temp_name
    return None


__all__ = ["ModelTrainingPanel"]
