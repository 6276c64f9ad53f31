"""The user's entry point: one object that owns the data, the models and the services."""

import copy
import functools
import importlib.util

import numpy as np
import pandas as pd

from .config import model_param_items, model_param_specific
from .data.identifiers import identifier_note
from .data.ingest import empty_spark_load, given_sampling_options, load_spark_data
from .data.numeric_text import text_in_numeric_note
from .diagnoser.fairness.comparison import NO_PAIRS_FOR_THE_MODELS
from .diagnoser.utils import estimator_type
from .exceptions import KelvraError, KelvraException, KelvraInfo
from .exceptions import cause_line as _cause
from .models import KVCLASSIFIER, KVREGRESSOR, get_model_name
from .utils import TestResult, safe_execute
from .utils.kernel import in_jupyter_kernel
from .utils.progress import tracked
from .utils.results import add_notes, in_words, succeeded
from .utils.served_docs import serves
from .utils.validation import check_flag, shown_value, unsupported_value, written
from .workflow.attribution_service import ExplainAPI
from .workflow.contrast_service import CompareAPI
from .workflow.diagnose_api import DiagnoseAPI
from .workflow.equity_service.equity_contrast_service import FairnessCompareAPI
from .workflow.equity_service.equity_partner_service import FairnessAPI_solas
from .workflow.equity_service.equity_service import FairnessAPI
from .workflow.explore_service import EdaAPI
from .workflow.insight_service import InterpretAPI, not_interpreted
from .workflow.records_health_service import DataQualityAPI
from .workflow.equity_service._kept_pairs import favourable_settings, pair_definitions, set_pairs_again
from .workflow.equity_service._records import (pair_snapshot, requested_pairs, same_level_kinds, settings_change,
                                               study_settings, weighted_categories)
from .workflow.estimator_service import ModelAPI
from .workflow.model_params import changed_parameters, check_model_params, settings_note
from .workflow.outside_model import (check_estimator_instance, fit_outside_model, kept_copy,
                                     no_probabilities_refusal, offers_probabilities_once_fitted, untrained_clone)
from .workflow.partition_checkup_service import SegmentedDiagnoseAPI
from .workflow.pipeline import ModelPipeline
from .workflow.records_service import DataAPI


# The arguments of a fairness study that name its group pairs.
_GROUP_LISTS = ("group_category", "reference_group", "protected_group")


# What a user's estimator is fitted on (said when its training fails).
_ESTIMATOR_INPUT = ("The estimator is fitted on the prepared numerical matrix: a numpy array of the dataset's "
                    "features in their order, categories encoded and numbers on the model scale, not the table. "
                    "A pipeline that picks columns by name is fitted on the table yourself and given to register.")
# Where the demonstration datasets are downloaded from.
_ADDRESS_MODES = ("external", "internal")
# The notebook front ends the panels are laid out for.
_PLATFORMS = ("jupyter", "colab")


def _refuse_spark_sampling(sample_size, sample_by_feature, sample_fractions, random_state):
    """Refuse the sampling options of a Spark table given with ``data``: a table or a name is loaded whole."""
    given = given_sampling_options(sample_size, sample_by_feature, sample_fractions, random_state)
    if given:
        verb = "apply" if len(given) > 1 else "applies"
        raise KelvraError(f"{in_words(given)} {verb} only to a Spark table read from spark_path: a table or dataset "
                          "given as data is loaded whole. Sample it first (data=table.sample(n=...)), or "
                          "give spark_path.")


def _pairs_text(pairs, owner, named=True):
    """"the 2 fairness group pairs set for <owner>" ("the 2 set for ..." after another such text)."""
    what = f" fairness group pair{'s' if pairs != 1 else ''}" if named else ""
    return f"the {pairs}{what} set for {owner}"


def _lost_work(pairs, owner):
    """What dropping the services over models lost: its fairness group pairs (if any) and the results."""
    return ([_pairs_text(pairs, owner)] if pairs else []) + [f"the results kept for {owner}"]


def _rows_change_note(pairs, names, kept=()):
    """What a change of the rows in use, made outside the experiment's own calls, discarded for ``names``."""
    one = len(names) == 1
    owner = ("the model " if one else "the models ") + in_words(f'"{name}"' for name in names)
    return " ".join([f"The rows in use changed (outliers were removed or restored) since the last call on {owner}. "
                     "The change of rows discarded " + " and ".join(_lost_work(pairs, "it" if one else "them"))
                     + ".", *kept])


def _kept_pairs_note(kept):
    """That the fairness pairs of the studies rebuilt on other rows are kept, and those that could not be."""
    left_out = [text for _, texts in kept.values() for text in texts]
    # The pairs left out are said one by one, and counted among the discarded: they are not kept.
    count = sum(len(pairs) for pairs, _ in kept.values()) - len(left_out)
    held = [f"The {count} fairness group pair{'s' if count != 1 else ''} set before {'is' if count == 1 else 'are'} "
            "kept, measured on the rows in use now."] if count else []
    return [*held, *left_out]


def _tells_rows_change(call):
    """The experiment's call looks at the rows in use first, and its answer says what a change of them discarded.

    Rows removed or restored on the dataset itself (``exp.dataset.update_outlier``,
    a data page) are seen only at the experiment's next look: that look drops
    what was kept over the models, and the next answer says so.  Put it
    between ``serves`` and ``safe_execute``, so that a refusal says it too.
    """
    @functools.wraps(call)
    def looking_first(self, *args, **kwargs):
        if self.data_api.dataset is not None:
            self._state_generation()
        return self._with_rows_note(call(self, *args, **kwargs))

    return looking_first


def _in_notebook():
    """True inside a notebook kernel that can show the dashboard panels."""
    # Without the dashboard package a call without arguments is an ordinary call.
    if importlib.util.find_spec("kelvra.dashboard") is None:
        return False
    try:
        from .dashboard.utils import is_jupyter_notebook
    except ImportError:
        return in_jupyter_kernel()
    return bool(is_jupyter_notebook())


def _show(page):
    from IPython.display import display

    from .dashboard.utils import board_style

    # The board's layout rules apply under its class, and only there.
    page.add_class("kv-board")
    # They ride inside the board, so that a cell shows one widget. Voila looks a cell's widgets up
    # as soon as its page starts, before any widget has loaded, and a look-up waiting while other
    # cards are drawn may give up for good; a box's widgets are looked up once the box is drawn,
    # when every widget has loaded.
    style = board_style()
    if style not in page.children:
        page.children = (*page.children, style)
    display(page)


# The comparison shows at most three models side by side.
_DEFAULT_COMPARED = 3


def _noted(result, note):
    """``result`` with ``note`` (the model picked by default) said after its own message.

    A refusal says it too: its choices (the features, the keys) are the picked
    model's, which another model named would not share.
    """
    if note is not None and result is not None:
        add_notes(result, note)
    return result


def _comparison_pairs_hint(result):
    """A comparison refused for want of pairs, saying that a list of models holds pairs of its own and how to
    give them (pairs set on each model alone are that model's)."""
    plain = "No group selected."
    if succeeded(result) or not isinstance(result.msg, str) or not result.msg.startswith(plain):
        return result
    result.msg = NO_PAIRS_FOR_THE_MODELS + result.msg[len(plain):]
    if result.exception is not None:
        result.exception = type(result.exception)(result.msg)
    return result


def _show_model_name(model):
    """The heading of a dashboard that shows one model: its name."""
    from IPython.display import display

    from .utils._html import RichText, escape_text

    display(RichText(f"Model: {model}", f'<h4 class="kv-model-name">Model: {escape_text(model)}</h4>'))


class _NamedPipeline:
    """A pipeline seen under the name the experiment knows it by (the comparison keys models by name)."""

    def __init__(self, pipeline, name):
        self._pipeline = pipeline
        self.name = name

    def __getattr__(self, attribute):
        if attribute == "_pipeline":
            # Not set yet (a copy being built): asking the pipeline for it would never end.
            raise AttributeError(attribute)
        return getattr(self._pipeline, attribute)



# The data quality views that remove the rows their detector flags.
_REMOVING_VIEWS = ("od_score_distribution", "od_marginal_outlier_distribution")


def _unchanged_removal_message(left_out, rows):
    """What a removal of outliers that changed no row says: none flagged, or just the rows already left out."""
    if not left_out:
        return "No row is above the threshold; nothing removed."
    return (f"The detector flags just the {left_out} row{'' if left_out == 1 else 's'} already left out: 0 removed, "
            f"{left_out} of the {rows} rows left out.")


class Experiment:
    """Holds one dataset service, the trained pipelines by name and the services over them.

    Every method forwards to a service with the same keyword arguments and
    returns that service's result object; called with no argument inside a
    notebook, it shows that service's dashboard panel instead.

    Parameters
    ----------
    platform : "jupyter" or "colab"
        The notebook front end the panels are laid out for.
    mode : "external" or "internal"
        Address mode of the online dataset store tried first.
    highcode_mode : bool
        Kept on the services for callers that switch the dashboards' detail.
    """

    def __init__(self, platform="jupyter", mode="external", highcode_mode=False):
        # Refused here, as data_loader(mode=...) refuses a wrong mode: a typo ("Internal") would otherwise
        # be read as the other choice without a word.
        if not isinstance(platform, str) or platform not in _PLATFORMS:
            raise unsupported_value("platform", _PLATFORMS)
        if not isinstance(mode, str) or mode not in _ADDRESS_MODES:
            raise unsupported_value("mode", _ADDRESS_MODES)
        highcode_mode = check_flag(highcode_mode, "highcode_mode")
        self._services = {}
        self.platform = platform
        self.data_api = DataAPI(dataset=None, highcode_mode=highcode_mode, mode=mode)
        # One counter of the resets of held work (new data, new preparation,
        # other rows in use), followed lazily: pages reach the data service
        # and the dataset directly, so the counter compares what is held with
        # what was seen last.
        self._generation = 0
        self._data_generation = 0  # the count when the data itself was last replaced
        self._seen_state = (None, None, None)
        self._last_reset = None
        # What a change of rows seen at a look discarded, until an answer says it.
        self._rows_note = None
        # What a removal through data_quality changed, handed from the look that saw it to its message.
        self._quiet_change = None
        # Study key -> what a training discarded of its group pairs, said by the study's next failed answer
        # until pairs are set on it again.
        self._discarded_pairs = {}

    @property
    def dataset(self):
        """The current dataset object (None before data is loaded)."""
        return self.data_api.dataset

    def _require_data(self):
        if self.data_api.dataset is None:
            raise KelvraError('Need to run "data_loader" first.')

    def _work_held(self):
        """The prepared work now held (dataset, target transformer, selection, model count); None unprepared."""
        dataset = self.data_api.dataset
        if dataset is None or not dataset.is_prepared:
            return None
        selected = dataset.feature_names != dataset.feature_names_user_select
        held = self._services.get("model")
        models = len(held[1].training_record) if held is not None \
            and held[0][0] is dataset and held[0][1] is dataset.yt else 0
        return dataset, dataset.yt, selected, models

    def _reset_message(self, before, cause):
        """What a change since ``before`` (from ``_work_held``) reset, as a sentence; None when all stays.

        ``cause`` is "metadata" (types or exclusions), "preparation" (a new
        target or split) or "data" (a new table).
        """
        if before is None:
            return None
        dataset, yt, selected, models = before
        if self.data_api.dataset is dataset and dataset.yt is yt:
            return None
        lost = ([] if cause == "preparation" else ["the preparation (target and split)"]) \
            + (["the feature selection"] if selected else []) \
            + ([f"the {models} trained or registered models"] if models else [])
        if not lost:
            return None
        listed = in_words(lost)
        if cause == "metadata":
            return f'The column types or exclusions changed, which reset {listed}. Run "data_prepare" again.'
        return f"The new {'preparation' if cause == 'preparation' else 'data'} reset {listed}."

    def _state_watch(self, cause):
        """A function that, called after a change of the data page, says what the change reset."""
        before = self._work_held()
        return lambda: self._reset_message(before, cause)

    def _state_generation(self, quiet=False):
        """The count of resets of the held work so far (a new dataset, a new preparation or other rows).

        The rows in use change when outliers are removed or restored
        (``DataSet.update_outlier``, which replaces ``removed_idx`` on every
        change).  A reset drops what the services computed over the models,
        all of it computed over the earlier rows; the models stay.
        """
        dataset = self.data_api.dataset
        state = (dataset, getattr(dataset, "yt", None), getattr(dataset, "removed_idx", None))
        seen = self._seen_state
        if any(now is not was for now, was in zip(state, seen)):
            if seen[0] is not None:
                self._generation += 1
                rows_only = state[0] is seen[0] and state[1] is seen[1]
                if state[0] is not seen[0]:
                    self._last_reset = "the data was reset"
                    self._data_generation = self._generation
                elif state[1] is not seen[1]:
                    self._last_reset = "the preparation was reset"
                else:
                    self._last_reset = "the rows in use changed (outliers were removed or restored)"
                if rows_only:
                    pairs, dropped, names, kept = self._rows_changed()
                else:
                    pairs, dropped, names = self._drop_model_services()
                # A new dataset or preparation says what it reset itself; other rows are said by the next answer,
                # or by the removal through data_quality that made the change.
                if not rows_only:
                    self._rows_note = None
                elif quiet:
                    self._quiet_change = (pairs, dropped, names, kept)
                elif dropped:
                    self._rows_note = _rows_change_note(sum(pairs.values()), names, _kept_pairs_note(kept))
                if not rows_only:
                    self._discarded_pairs.clear()
            self._seen_state = state
        return self._generation

    def _with_rows_note(self, result):
        """``result`` saying what a change of rows seen since the last answer discarded (shown, for a page)."""
        note, self._rows_note = self._rows_note, None
        if note is None:
            return result
        if result is None:  # a page opened instead of an answer
            TestResult(msg=note, msg_type="info").show_message()
            return None
        add_notes(result, note)
        return result

    def _rows_changed(self):
        """Drop what was kept over the models for other rows in use; the fairness studies keep their pairs.

        A pair is a definition (a column and its groups), not a result: each
        fairness study is built again on the rows in use and its pairs are set
        again.  Returns what ``_drop_model_services`` returns, the counts
        without the pairs kept, and per rebuilt study (its pairs, the
        sentences on the pairs left out).
        """
        studies = {}
        for key, (pipelines, service) in self._services.items():
            if isinstance(key, tuple) and len(key) == 2 and key[0] in ("fairness", "fairness_compare"):
                pairs = pair_definitions(service)
                if pairs:
                    studies[key] = (pipelines, pairs, favourable_settings(service))
        pairs, dropped, names = self._drop_model_services()
        kept = {}
        for key, (pipelines, defined, favourable) in studies.items():
            if key[0] == "fairness":
                service = FairnessAPI(pipelines[0], self.data_api.highcode_mode, original_scale=True)
            else:
                service = FairnessCompareAPI(dict(zip(key[1], pipelines)), self.data_api.highcode_mode)
            # Where several studies are set again, each sentence on a pair left out names its study.
            owner = None if len(studies) == 1 else (
                f'the fairness study of "{key[1]}"' if key[0] == "fairness"
                else "the fairness comparison of " + in_words(f'"{item}"' for item in key[1]))
            left_out = set_pairs_again(service, defined, favourable, owner)
            self._services[key] = (pipelines, service)
            kept[key] = (defined, left_out)
            # The pairs left out are those the change discarded.
            if len(left_out):
                pairs[key] = len(left_out)
            else:
                pairs.pop(key, None)
        return pairs, dropped, names, kept

    def _drop_model_services(self, name=None):
        """Drop the services kept over models (every one, or those over ``name``).

        Returns (the count of fairness group pairs of each dropped study that
        held some, by its key; any dropped; the models they were kept for, in
        the order first kept).  Their keys are (kind, model name) or
        (kind, tuple of model names).
        """
        pairs, owners = {}, {}
        for key in list(self._services):
            if not isinstance(key, tuple) or len(key) != 2:
                continue
            names = key[1] if isinstance(key[1], tuple) else (key[1],)
            if name is not None and name not in names:
                continue
            service = self._services.pop(key)[1]
            fairness = getattr(service, "fairness", None) if key[0].startswith("fairness") else None
            count = len(getattr(fairness, "group_categories", None) or ())
            if count:
                pairs[key] = count
            owners.update(dict.fromkeys(names))
        return pairs, bool(owners), list(owners)

    def _models_held(self, names):
        """What each of ``names`` stands for now: its trained pipeline, the model the pages use and its record.

        ``names`` None takes every model held.  Held objects, compared by
        identity: a training under a name replaces its pipeline and its record;
        the model the pages use is the registered pipeline, else the trained
        one, with its estimator, so registering the trained pipeline itself
        changes nothing.
        """
        held = self._services.get("model")
        dataset = self.data_api.dataset
        if held is None or dataset is None or held[0][0] is not dataset or held[0][1] is not dataset.yt:
            api = None
        else:
            api = held[1]
        if names is None:
            names = [] if api is None else list(dict.fromkeys(list(api.training_record)
                                                              + list(api.custom_model_dict)
                                                              + list(api.registered_pipeline)))
        if api is None:
            return {name: (None, None, None, None) for name in names}
        held_now = {}
        for name in names:
            trained = api.custom_model_dict.get(name)
            used = api.registered_pipeline.get(name, trained)
            held_now[name] = (trained, used, getattr(used, "estimator", None), api.training_record.get(name))
        return held_now

    def _page_guard(self, data_only=False, models=(), study=None):
        """A function a page calls before acting: None while the page is current, else why it is not.

        ``data_only``: only new data puts the page out of date (the data pages
        change the preparation themselves).  ``models``: the names of the
        models the page shows (None: every model held when it opens); a
        training or a registration under one of them puts the page out of date.
        ``study``: for a page over a study kept for later calls, a function
        giving what the study is set to; a change that the page did not make
        (a call in code, another page) puts the page out of date for good, as
        it shows settings the study no longer holds.
        What the page's own actions change it shows already: after each of them
        the page takes the models and the study as they are then (``keep_current``).
        """
        def now():
            generation = self._state_generation()
            return self._data_generation if data_only else generation

        opened = now()
        shown = [self._models_held(models)]
        seen_study = [None if study is None else study()]
        study_changed = [False]

        def changed_study():
            if study is not None and not study_changed[0]:
                study_changed[0] = study() != seen_study[0]
            return study_changed[0]

        def changed_model():
            held = self._models_held(list(shown[0]))
            for name, was in shown[0].items():
                if any(a is not b for a, b in zip(was, held[name])):
                    trained = was[0] is not held[name][0] or was[3] is not held[name][3]
                    return name, "trained again" if trained else "registered"
            return None

        def out_of_date():
            if now() != opened:
                reset = "the data was reset" if data_only else self._last_reset
                return f"This page is out of date: {reset}. Open it again."
            changed = changed_model()
            if changed is not None:
                return f'This page is out of date: the model "{changed[0]}" was {changed[1]}. Open it again.'
            if changed_study():
                return f"This page is out of date: {study_change()}. Open it again."
            return None

        def study_change():
            """What another call changed in the page's study, in words, as the page saw it last."""
            now_study = study()
            if seen_study[0] is None or now_study is None or now_study[0] != seen_study[0][0]:
                return "another call replaced its fairness study by one on other group pairs"
            return f"{settings_change(seen_study[0][1], now_study[1])} changed by another call"

        def keep_current():
            if now() == opened:
                shown[0] = self._models_held(models)
            # Unless the study had changed before the action: the page stays out of date.
            if study is not None and not study_changed[0]:
                seen_study[0] = study()

        out_of_date.keep_current = keep_current
        return out_of_date

    def _open(self, build, data_only=False, models=(), study=None):
        """Build a page with ``build()`` and show it; every callback it binds refuses once it is out of date.

        ``data_only``, ``models`` and ``study`` as for ``_page_guard``.
        """
        from .dashboard.utils import page_scope

        # A change of rows seen on the way here is said above the page, which opens on the rows left.
        self._with_rows_note(None)
        guard = self._page_guard(data_only=data_only, models=models, study=study)
        with page_scope(guard):
            page = build()
            # What building the page set (a favourable response stored at its first show) is the page's own.
            guard.keep_current()
            _show(page)

    def _study_of(self, key):
        """What the fairness study kept under ``key`` is set to, the study itself included.

        A study replaced by one on other pairs is another study, even when set alike.
        """
        held = self._services.get(key)
        return None if held is None else (id(held[1]), study_settings(held[1]))

    def _data_panel(self):
        from .dashboard.records_board import DataPanel

        return DataPanel(self.data_api, self.platform, state_watch=self._state_watch)

    # ---------------------------------------------------------------- data
    @serves(DataAPI.load_online_data, load_spark_data)
    @safe_execute
    def data_loader(self, data=None, spark_path=None, sample_size=None, sample_by_feature=None,
                    sample_fractions=None, random_state=0, mode=None):
        """Load the experiment's data and return ``TestResult(data=<its table>)``.

        ``data`` is a demonstration dataset name, a DataFrame or a 2-D array;
        or give ``spark_path`` (with the sampling options below) to draw a
        Spark table: ``sample_size`` rows, each stratum of
        ``sample_by_feature`` its share by the weights of
        ``sample_fractions``; the "info" message says when the table loaded is
        not the one asked (a size past the table, a stratum too small for its
        share, an option that drew nothing); a load that gives no rows (a
        ``sample_size`` of 0, an empty table) is refused in words and the
        data held is kept.  The sampling options
        (``sample_size``, ``sample_by_feature``, ``sample_fractions``,
        ``random_state``) are refused with ``data``, which is loaded whole.
        The message names columns that look numeric but hold text (nine in
        ten of their present values numbers or more, and a few text values),
        and text columns with a different value in every row (likely
        identifiers).
        ``mode`` ("external" or "internal") is the address mode tried first
        for a dataset name.  Loading new data resets the preparation, the
        selection and the models, which the message says.  In a notebook, a
        call without arguments opens the loading page.
        """
        api = self.data_api
        if data is None and spark_path is None:
            if _in_notebook():
                from .dashboard.records_board import DataLoaderPanel
                from .config.misc_settings import DATASET_NAMES

                _show(DataLoaderPanel(api, state_watch=self._state_watch).ingester_panel(list(DATASET_NAMES)
                                                          + ["Upload new data"]))
                return None
            raise KelvraError("data should be a dataset name, a DataFrame or a 2-D array.")
        if data is not None and spark_path is not None:
            raise KelvraError("Give either data or spark_path, not both.")
        if spark_path is None:
            _refuse_spark_sampling(sample_size, sample_by_feature, sample_fractions, random_state)
        if mode is not None and (not isinstance(mode, str) or mode not in _ADDRESS_MODES):
            # Checked before any download: a wrong mode is no unreadable file.
            raise unsupported_value("mode", _ADDRESS_MODES)
        if spark_path is not None:
            loaded = api.load_spark_data(spark_path, sample_size=sample_size,
                                         sample_by_feature=sample_by_feature,
                                         sample_fractions=sample_fractions,
                                         random_state=random_state)
        elif isinstance(data, str):
            loaded = api.load_online_data(data, mode=api.mode if mode is None else mode)
        elif isinstance(data, (pd.DataFrame, np.ndarray)):
            loaded = TestResult(data=data)
        else:
            raise KelvraError("data should be a dataset name, a DataFrame or a 2-D array.")
        if loaded.msg is not None and loaded.data is None:
            return loaded
        # A load that worked may still have something to say (a cached copy fetched again).
        notes = [loaded.msg] if loaded.msg is not None else []
        if loaded.data is None:
            from .config.misc_settings import DATASET_NAMES

            raise KelvraError("Unsupported value of data; the demonstration datasets are %s."
                              % ", ".join(DATASET_NAMES))
        if spark_path is not None and isinstance(loaded.data, pd.DataFrame) and 0 in loaded.data.shape:
            # Said in the terms of the call: the user gave a path and a size, not data.
            raise KelvraError(empty_spark_load(spark_path, sample_size, loaded.data))
        before = self._work_held()
        failed = api.ingest(data=loaded.data)
        if failed is not None:
            return failed
        labels = getattr(loaded.data, "columns", [])
        if isinstance(loaded.data, pd.DataFrame) and not all(isinstance(label, str) for label in labels):
            # Every later call names the columns by this text (target="0", not target=0).
            shown = ", ".join(f'"{label}"' for label in list(labels)[:5]) + (", ..." if len(labels) > 5 else "")
            notes.append(f"The columns are named by their text from now on: {shown}.")
        notes.append(text_in_numeric_note(self.data_api.dataset))
        notes.append(identifier_note(self.data_api.dataset))
        notes.append(self._reset_message(before, "data"))
        notes = [note for note in notes if note]
        if notes:
            return TestResult(data=api.get_dataframe(), msg_type="info", msg=" ".join(notes))
        return TestResult(data=api.get_dataframe())

    @serves(DataAPI.data_summary)
    @safe_execute
    def data_summary(self, feature_type=None, feature_exclude=None, silent=False):
        """Types, exclusions and the summary tables of the data.

        Types or exclusions that differ from those held reset the
        preparation, the selection and the models, which the message says.
        The message also names included columns that look numeric but hold
        text (nine in ten of their present values numbers or more, and a few
        text values), and text columns with a different value in every row
        (likely identifiers).  In a notebook, a call without arguments opens the
        summary page.
        """
        self._require_data()
        if feature_type is None and feature_exclude is None and silent is False \
                and _in_notebook():
            # Opening the page changes nothing; its own actions say what they reset.
            self._open(lambda: self._data_panel().data_summary_panel(), data_only=True)
            return None
        before = self._work_held()
        result = self.data_api.data_summary(feature_type=feature_type,
                                            feature_exclude=feature_exclude, silent=silent)
        if succeeded(result):
            # New types or exclusions undo what was built on the old ones: say what.
            add_notes(result, self._reset_message(before, "metadata"),
                      text_in_numeric_note(self.data_api.dataset), identifier_note(self.data_api.dataset))
        return result

    @serves(DataAPI.prepare_data)
    @safe_execute
    def data_prepare(self, **kwargs):
        """Target, sample weight, task type and split of the data.

        The same request on the same data keeps the preparation, the feature
        selection and the models (a notebook cell run again); another one
        prepares anew, and its message says what it reset.  In a notebook, a
        call without arguments opens the preparation page.
        """
        self._require_data()
        if not kwargs and _in_notebook():
            self._open(lambda: self._data_panel().data_prepare_panel(), data_only=True)
            return None
        for key in ("target", "sample_weight"):
            value = kwargs.get(key)
            if value is not None and not isinstance(value, str) and written(value) in self.dataset.columns:
                raise KelvraError(f'The columns are named by their text: use {key}="{value}".')
        before = self._work_held()
        result = self.data_api.prepare_data(**kwargs)
        if succeeded(result):
            add_notes(result, self.data_api.dataset.missing_fill_note(),
                      self._reset_message(before, "preparation"))
        return result

    @serves(DataAPI.select_feature)
    @safe_execute
    def feature_select(self, **kwargs):
        """Select features on the training rows, chart the choice, and by default use it from now on.

        Needs a prepared dataset.  A failure of the library under the method
        is reported naming the method.  In a notebook, a call without
        arguments opens the feature-selection page.
        """
        self._require_data()
        if not kwargs and _in_notebook():
            from .dashboard.variable_pick_board import FeatureSelectPanel

            self._open(lambda: FeatureSelectPanel(self.data_api, self.platform).variable_pick_board())
            return None
        if self.data_api.dataset.train_idx is None:
            # The service's flag survives a new dataset; ask the data itself.
            raise KelvraError('Need to run "data_prepare" first.')
        try:
            return self.data_api.select_feature(**kwargs)
        except Exception as exc:
            # A failure of the library under the method, reported like the service's own refusals.
            method = kwargs.get("method", "cor")
            raise KelvraError(f'Feature selection by "{method}" failed: {_cause(exc)}') from exc

    # ------------------------------------------------------------ exploration
    def _eda_api(self):
        """The exploratory-analysis service over the current dataset and its included columns."""
        from .workflow.explore_service import EdaAPI

        self._require_data()
        dataset = self.data_api.dataset
        # New column types choose other charts and statistics: data_summary gives the dataset a new types dict,
        # which a service built before would not read.
        included = tuple(dataset.included_feature)
        key = (dataset, included, tuple(dataset.meta_info[name] for name in included))
        held = self._services.get("eda")
        if held is None or held[0][0] is not dataset or held[0][1:] != key[1:] \
                or held[1].meta is not dataset.meta_info:
            held = (key, EdaAPI(dataset))
            self._services["eda"] = held
        return held[1]

    @serves(EdaAPI.eda)
    @safe_execute
    def eda(self, **kwargs):
        """Exploratory plots of the data's included columns.

        In a notebook, a call without arguments opens the exploration page.
        """
        if not kwargs and _in_notebook():
            from .dashboard.explore_board import EdaPanel

            service = self._eda_api()
            self._open(lambda: EdaPanel(service, self.platform).explore_board(), data_only=True)
            return None
        return self._eda_api().eda(**kwargs)

    def _data_quality_api(self):
        """The data-quality service over the current dataset, its preparation and its columns."""
        from .workflow.records_health_service import DataQualityAPI, rendered_od_param_items

        self._require_data()
        dataset = self.data_api.dataset
        # The service snapshots the raw columns and the split: a new dataset, a
        # new preparation (a new target transformer) or new exclusions need a
        # new service.  Held objects are compared by identity.
        key = (dataset, dataset.yt, tuple(dataset.included_feature))
        held = self._services.get("data_quality")
        if held is None or held[0][0] is not key[0] or held[0][1] is not key[1] or held[0][2] != key[2]:
            held = (key, DataQualityAPI(records_service=self.data_api, model_item=rendered_od_param_items()))
            self._services["data_quality"] = held
        return held[1]

    @serves(DataQualityAPI.data_quality)
    @_tells_rows_change
    @safe_execute
    def data_quality(self, **kwargs):
        """Integrity checks, train/test drift and outliers of the data.

        A call that removes outliers says how many rows it removed or
        restored, which models were trained on the earlier rows, what was
        kept for them and is discarded (every result was computed over the
        earlier rows), and how to restore every row.  The pages open on the
        models are out of date.
        """
        service = self._data_quality_api()
        dataset = self.data_api.dataset
        self._state_generation()  # an earlier change is not this call's
        before = dataset.removed_idx
        result = service.data_quality(**kwargs)
        self._quiet_change = None
        self._state_generation(quiet=True)
        change, self._quiet_change = self._quiet_change, None
        changed = not np.array_equal(before, dataset.removed_idx)
        if change is not None:
            # "No outlier" is an answer too: a removal it made (bringing back the earlier one's rows) is said.
            if changed and (succeeded(result) or isinstance(result.exception, KelvraInfo)):
                add_notes(result, self._removal_message(before, dataset.removed_idx, change))
            elif change[1]:
                self._rows_note = _rows_change_note(sum(change[0].values()), change[2], _kept_pairs_note(change[3]))
        if succeeded(result) and not changed and kwargs.get("remove_outliers") and kwargs.get("show") in _REMOVING_VIEWS:
            add_notes(result, _unchanged_removal_message(before.size, dataset.data.shape[0]))
        return result

    def _removal_message(self, before, now, dropped):
        """What a removal of outliers changed; ``dropped`` is what ``_rows_changed`` dropped and kept for it."""
        removed, restored = np.setdiff1d(now, before).size, np.setdiff1d(before, now).size
        rows = self.data_api.dataset.data.shape[0]
        text = [f"Removed {removed} row{'' if removed == 1 else 's'} as outliers; {now.size} of the {rows} rows are "
                "left out now."
                if removed else f"{now.size} of the {rows} rows are left out as outliers now."]
        if before.size:
            text.append(f"This removal replaced the earlier one: {restored} of its {before.size} rows are back.")
        held = self._services.get("model")
        dataset = self.data_api.dataset
        owner = "the models"
        names = []
        if held is not None and held[0][0] is dataset and held[0][1] is dataset.yt:
            names = list(dict.fromkeys(list(held[1].training_record) + list(held[1].registered_pipeline)))
            if names:
                one = len(names) == 1
                owner = "it" if one else "them"
                text.append(("The model " if one else "The models ") + ", ".join(f'"{name}"' for name in names)
                            + (" was" if one else " were") + " trained on the earlier rows, while "
                            + ("its" if one else "their") + " scores and diagnostics read the rows left now: train "
                            + ("it" if one else "them") + " again to compare on the same rows.")
        if dropped[1]:
            if set(dropped[2]) != set(names):
                # Results were kept for some of the models only: those are named.
                one = len(dropped[2]) == 1
                owner = ("the model " if one else "the models ") + in_words(f'"{name}"' for name in dropped[2])
            # The services over the models answered the earlier rows: their results start afresh.
            text.append("The change of rows discarded " + " and ".join(_lost_work(sum(dropped[0].values()), owner))
                        + ".")
            text.extend(_kept_pairs_note(dropped[3]))
        text.append("To restore every row: exp.dataset.update_outlier([]).")
        return " ".join(text)

    # ---------------------------------------------------------------- models
    @property
    def model_api(self):
        """The training service over the current prepared dataset (built when first asked for).

        It is rebuilt, with empty records, when the dataset changes or is
        prepared again (new target, task type or split).
        """
        dataset = self.data_api.dataset
        if dataset is None or not dataset.is_prepared:
            raise KelvraError('Need to run "data_prepare" first.')
        # Each preparation fits a new target transformer: models of an earlier
        # preparation were scored on another split (or target) and must not be
        # ranked or diagnosed against this one.  Held objects, compared by
        # identity, so that no id is reused while the service is kept.
        key = (dataset, dataset.yt)
        held = self._services.get("model")
        if held is None or held[0][0] is not key[0] or held[0][1] is not key[1]:
            registry = KVREGRESSOR if dataset.task_type == "regression" else KVCLASSIFIER
            names = [name for name in model_param_items if name in registry]
            # The table adapted to the task (the tree's split criterion) and to the libraries.
            specific = model_param_specific(copy.deepcopy(model_param_items), dataset)
            items = {name: specific[name] for name in names}
            api = ModelAPI(dataset, names, items, self.data_api.highcode_mode)
            # Services over the old models are rebuilt on demand: they are
            # cached with the pipeline they were built for.
            self._services["model"] = (key, api)
            return api
        return held[1]

    @staticmethod
    def _check_fits_task(estimator, task_type, fitted=True):
        # The classification scorers read class probabilities only from an
        # estimator that declares itself a classifier; any other object would
        # fail deep inside scikit-learn once scored (or after a whole fit).
        kind = estimator_type(estimator)
        if task_type == "classification" and kind != "classifier":
            raise KelvraError('A model for a classification task should declare itself a classifier '
                              '(_estimator_type "classifier") and offer predict_proba.')
        # An estimator to be trained may offer predict_proba only once fitted (a meta-estimator
        # whose default final step its fit builds): the training checks it again then.
        if task_type == "classification" and not hasattr(estimator, "predict_proba") and (
                fitted or not offers_probabilities_once_fitted(estimator)):
            raise no_probabilities_refusal(estimator)
        if task_type == "regression" and kind == "classifier":
            raise KelvraError(f"{type(estimator).__name__} is a classifier, and the task is regression: "
                              "a classifier cannot learn a continuous target.")

    @staticmethod
    def _check_both_classes(api):
        # A random split of a rare class can leave one part with a single
        # class, where AUC and log-loss are undefined: say so before training.
        # Training rows that all weigh 0 leave a fit nothing to learn from, in
        # a regression too; a regression's weightless test part leaves its
        # scores undefined (NaN) alone, which the answers say.
        classification = api.dataset.task_type == "classification"
        for part, side in (("training", "train"), ("test", "test")):
            weights = api.dataset.model_targets(side)[1]
            if (side == "train" or classification) and weights is not None and not (np.asarray(weights) > 0).any():
                raise KelvraError(f"The {part} part's rows all weigh 0; prepare the data with another "
                                  "split or other weights.")
        if not classification:
            return
        for part, side in (("training", "train"), ("test", "test")):
            # The targets alone: a model given the table's rows by position needs no model-scale features.
            y, weights = api.dataset.model_targets(side)
            if np.unique(y).size < 2:
                # Outliers left out since the split may be what took the other class away.
                remedy = ("prepare the data with another split, or restore the rows left out as outliers"
                          if len(getattr(api.dataset, "removed_idx", ())) else "prepare the data with another split")
                raise KelvraError(f"The {part} part holds a single class; {remedy}.")
            # A row of weight 0 counts for nothing: a class whose rows all weigh 0 leaves the
            # models one class to learn and the scores undefined all the same.
            if weights is not None and np.unique(y[np.asarray(weights) > 0]).size < 2:
                raise KelvraError(f"The {part} part holds a single class among its rows of positive "
                                  "weight; prepare the data with another split or other weights.")

    @staticmethod
    def _weightless_test_note(api):
        """What the answers say of a regression's test rows that all weigh 0, or None."""
        return api.weightless_test_note()

    @staticmethod
    def _check_not_registered(api, names, builtin=False):
        # A registration keeps its pipeline for good: a new training record
        # under its name would show another model's scores in its place.
        for item in names:
            if item in api.registered_pipeline:
                if builtin:
                    registry = KVREGRESSOR if api.dataset.task_type == "regression" else KVCLASSIFIER
                    model_class = registry[item].__name__
                    raise KelvraError(f'The model "{item}" is registered and keeps the setting it was scored '
                                      f"with. To train another setting, give it as an estimator under a new "
                                      f'name: model_train(model={model_class}(...), name="{item}_2").')
                raise KelvraError(f'The name "{item}" belongs to a registered model.')

    def _known_models(self, registered=True):
        """The trained models' names, then (with ``registered``) the registered ones', each once."""
        api = self.model_api
        names = list(api.custom_model_dict) + (list(api.registered_pipeline) if registered else [])
        return list(dict.fromkeys(names))

    def _default_model(self, model, serves=None, served=None):
        """``model``, or, when None, the first trained (then registered) model with the note saying so.

        ``serves`` (a model key -> bool) picks the first model the service
        serves, else the first one, which the service then refuses in words;
        ``served`` says what the models it picks from have ("with an
        interpretation"), named when the pick is not the first of them all.
        """
        if model is not None:
            return model, None
        known = self._known_models()
        if not known:
            raise KelvraError('Need to run "model_train" or "register" first.')
        chosen = known[0] if serves is None else next(
            (name for name in known if serves(get_model_name(self._model_pipeline(name).estimator))), known[0])
        if len(known) == 1:
            return chosen, None
        shown = ", ".join(f'"{name}"' for name in known)
        # A pick past the first model is the first of those the service serves, not of them all.
        which = f" {served}" if served is not None and chosen != known[0] else ""
        return chosen, f'Model "{chosen}", the first{which} of {shown}; name another with model="...".'

    def _model_pipeline(self, model):
        """The registered, else the trained, pipeline of that name.

        Every service over a model is reached through here: a reset since the
        last look (other rows, say) drops the services computed before it.
        """
        self._state_generation()
        api = self.model_api
        if isinstance(model, str):
            if model in api.registered_pipeline:
                return api.registered_pipeline[model]
            if model in api.custom_model_dict:
                return api.custom_model_dict[model]
        known = list(dict.fromkeys(list(api.registered_pipeline) + list(api.custom_model_dict)))
        if not known:
            raise KelvraError('Need to run "model_train" or "register" first.')
        raise KelvraError("Unsupported value of model; the models are %s." % ", ".join(map(str, known)))

    @_tells_rows_change
    @safe_execute
    def model_train(self, model=None, name=None, params=None):
        """Train built-in models by name, or an estimator, on the training rows; return the leaderboard.

        ``model`` is a name of the model registries ("glm", "gam", "xgb2", ...), a
        list of them, or an estimator (trained under ``name``, default its class
        name).  An estimator is trained as a clone (``sklearn.base.clone``):
        your instance stays as it was, unfitted or fitted.  It is fitted on
        the prepared numerical matrix, not on the table: a numpy array of the
        dataset's features in their order (``exp.dataset.feature_names``),
        categories encoded and numbers on the model scale
        (``model_api.make_pipeline(None).get_data()`` shows it).  A pipeline
        that picks columns by name (a ``ColumnTransformer``) cannot read it:
        fit such a pipeline on the table yourself and give it to ``register``.
        ``params`` sets parameters of the built-in models for this call:
        {"glm": {"l1_regularization": 0.1}}; the others keep their defaults.
        Each model trains with its defaults and the call's own ``params`` for
        it, whatever earlier calls set, and the message names the parameters
        that differ from the defaults.  The defaults are those of the setting
        table (``kelvra.config.estimator_settings.model_param_items``), which
        differ from an estimator's own in one place: "xgb2" trains with
        reg_lambda=1, where ``XGB2Regressor()`` and ``XGB2Classifier()`` on
        their own take reg_lambda=0 (``params={"xgb2": {"reg_lambda": 0}}``
        trains that model here).
        The name of a registered model is not trained again.  Training a name
        again discards what was kept for the earlier model (its fairness group
        pairs, its diagnostics and explainers), which the message says, and
        the pages open on that name are out of date.  A model whose
        training fails is reported by name; the others of the list are trained
        and ranked all the same.  In a notebook, a call without arguments opens
        the training dashboard.
        """
        api = self.model_api
        if model is None and name is None and params is None and _in_notebook():
            from .config import model_name_items
            from .dashboard.estimator_board import ModelTrainingPanel

            names = {key: model_name_items.get(key, key) for key in api.model_item}
            self._open(lambda: ModelTrainingPanel(self.platform, api, api.dataset, list(api.model_item), names,
                                                  api.model_item).train_all_panel(), models=None)
            return None
        if model is None:
            raise KelvraError("model should be a model name, a list of names or an estimator.")
        self._check_both_classes(api)
        if isinstance(model, str) or (isinstance(model, (list, tuple))
                                      and all(isinstance(item, str) for item in model)):
            names = [model] if isinstance(model, str) else list(model)
            available = list(api.model_config)
            if not names or any(item not in available for item in names):
                raise KelvraError("Unsupported value of model; the models are %s." % ", ".join(available))
            if len(set(names)) != len(names):
                raise KelvraError("model names a model more than once.")
            if name is not None:
                raise KelvraError("name is for an estimator; built-in models keep their own names.")
            # A notebook cell run again asks for a model already registered:
            # with no new setting for it, the registered model is kept.
            kept = [item for item in names if item in api.registered_pipeline
                    and not (isinstance(params, dict) and item in params)]
            names = [item for item in names if item not in kept]
            kept_note = (" ".join(f'The registered model "{item}" was kept as it is.' for item in kept)
                         if kept else None)
            if not names:
                return TestResult(data=api.get_leaderboard(), msg=kept_note, msg_type="info")
            self._check_not_registered(api, names, builtin=True)
            registry = KVREGRESSOR if api.dataset.task_type == "regression" else KVCLASSIFIER
            if params is not None:
                if not isinstance(params, dict) or any(not isinstance(v, dict) for v in params.values()):
                    raise KelvraError("params should be a dict of model name to a dict of parameters.")
                if any(key not in available for key in params):
                    raise KelvraError("Unsupported value of params; the models are %s." % ", ".join(available))
                for item, values in params.items():
                    check_model_params(item, values, registry[item], api.model_item[item],
                                       api.dataset.feature_names, api.keywords_from_data(item))
            # Each model is built with its defaults and this call's settings for it: the same call gives the
            # same model whatever earlier calls (or the training page) set.
            try:
                pipelines = api.prepare_with(names, params)
            except KelvraException:
                raise
            except Exception as exc:
                raise KelvraError(f"Building the models failed: {_cause(exc)}") from exc
            runs = [(item, pipelines[item]) for item in names]
            settings = {item: settings_note(item, changed_parameters((params or {}).get(item, {}), registry[item],
                                                                     api.model_item[item]), registry[item])
                        for item in names}
        else:
            if params is not None:
                raise KelvraError("params is for built-in models; set an estimator's parameters on it.")
            check_estimator_instance(model)
            if not hasattr(model, "fit"):
                raise KelvraError("model should be a model name, a list of names or an estimator.")
            self._check_fits_task(model, api.dataset.task_type, fitted=False)
            name = type(model).__name__ if name is None else name
            # Later calls name the model by a text: any other name could never be asked for.
            if not isinstance(name, str) or not name:
                raise KelvraError("name should be a non-empty string.")
            self._check_not_registered(api, [name])
            runs = [(name, api.make_pipeline(untrained_clone(model)))]
            settings, kept_note = None, None
        failures, discarded, kept_earlier = [], [], []
        # Each model may train for a while: a list of two already shows its bar.
        for item, pipeline in tracked(runs, "Training", min_steps=2):
            earlier = api.custom_model_dict.get(item)
            try:
                api.singlerun(pipeline, item)
            except Exception as exc:
                # One model's failure (a library's, mostly) must not stop the others.
                api.training_failed_list.append(item)
                failures.append((item, exc))
                if earlier is not None:
                    kept_earlier.append(item)
                continue
            if earlier is not None:
                discarded.append(self._discard_model_work(item))
        failed = {item for item, _ in failures}
        # The models that trained are scored on test rows that may all weigh 0.
        weightless = [self._weightless_test_note(api)] if len(failures) < len(runs) else []
        notes = " ".join([settings[item] for item, _ in runs if settings and settings[item] and item not in failed]
                         + [f'"{item}": {api.training_notes[item]}' for item, _ in runs
                            if item in api.training_notes] + [text for text in discarded + weightless if text])
        if kept_note:
            notes = f"{notes} {kept_note}".strip()
        if not failures:
            if notes:
                return TestResult(data=api.get_leaderboard(), msg=notes, msg_type="info")
            return TestResult(data=api.get_leaderboard())
        # A failed training again leaves the model trained before under that name, whose scores the
        # leaderboard shows: said, so that they are not read as the new model's.
        text = " ".join([f'Training "{item}" failed: {_cause(exc)}' for item, exc in failures]
                        + [f'The model trained earlier as "{item}" is kept.' for item in kept_earlier]
                        + [notes] * bool(notes))
        if settings is None:
            # A user's estimator most often fails on what it is given: say what that is.
            text += f" {_ESTIMATOR_INPUT}"
        error = failures[0][1]
        if len(failures) == len(runs):
            if isinstance(error, KelvraException) and len(runs) == 1:
                if not kept_earlier:
                    raise error
                # The refusal in its own words, and what the leaderboard shows under the name since.
                raise type(error)(f'{_cause(error)} The model trained earlier as "{kept_earlier[0]}" '
                                  "is kept.") from error
            raise KelvraError(text) from error
        # The leaderboard of the models that trained, and which did not.
        warning = KelvraError(text)
        warning.__cause__ = error
        return TestResult(data=api.get_leaderboard(), msg=text, msg_type="warn", exception=warning)

    def _discard_model_work(self, name):
        """Drop what the services kept for the earlier model under ``name``; say what that was, or None.

        The services over a model (its diagnostics, explainers, group pairs)
        were built for the pipeline trained before: a study of the new model
        starts afresh, and the user is told what was lost with them.
        """
        pairs, results, _ = self._drop_model_services(name)
        if not results:
            return None
        own = sum(count for key, count in pairs.items() if key[0] != "fairness_compare")
        lost = [_pairs_text(own, "it")] if own else []
        for key, count in pairs.items():
            shown = f'"{name}"'
            were, them = ("was", "it") if count == 1 else ("were", "them")
            if key[0] == "fairness_compare":
                owner = "the fairness comparison of " + in_words(f'"{item}"' for item in key[1])
                lost.append(_pairs_text(count, owner, named=not lost))
                self._discarded_pairs[key] = (f"{_pairs_text(count, 'this comparison').capitalize()} {were} discarded "
                                              f"when {shown} was trained again; set {them} again.")
            else:
                self._discarded_pairs[key] = (f"{_pairs_text(count, shown).capitalize()} {were} discarded when it was "
                                              f"trained again; set {them} again.")
        return f'Training "{name}" again discarded ' + in_words(lost + ["the results kept for it"]) + "."

    @_tells_rows_change
    @safe_execute
    def register(self, model=None, name=None, support_hpo=False):
        """Register a model for the diagnostics and the registered leaderboard; return that leaderboard.

        ``model`` is the name of a model trained by ``model_train``, a
        ``ModelPipeline`` over this experiment's dataset, or a fitted estimator
        (wrapped in a new pipeline).  The experiment keeps a deep copy
        (``copy.deepcopy``) of a given estimator or pipeline's estimator:
        refitting or changing your object later leaves the registered results
        as they are, and nothing is added to your object.  An estimator
        fitted on a DataFrame of the original columns is given those columns
        (by name, in its order, on the original scale); one fitted on an array
        is given the features on the model scale, in the dataset's order
        (``model_api.make_pipeline(None).get_data()``).
        ``name`` defaults to the model's name: the name a trained model (or
        its pipeline) was trained under, else the estimator's class name.  A
        name is registered once, and may not take over another model's training
        record.
        """
        check_flag(support_hpo, "support_hpo")
        api = self.model_api
        if isinstance(model, str):
            if model not in api.custom_model_dict:
                raise KelvraError(f"No trained model is named {shown_value(model, quote=True)}.")
            pipeline = api.custom_model_dict[model]
            name = model if name is None else name
        elif isinstance(model, ModelPipeline):
            if model.dataset is not api.dataset:
                raise KelvraError("The pipeline should be built over this experiment's dataset.")
            if getattr(model, "fitted_preparation", api.dataset.yt) is not api.dataset.yt:
                # Its test scores would be taken partly of rows it was trained on, as if unseen.
                raise KelvraError("The pipeline was trained on an earlier preparation of the data (another split, "
                                  "target or weights): train the model again with model_train to register it.")
            trained_as = [key for key, trained in api.custom_model_dict.items() if model is trained]
            if trained_as:
                pipeline = model
                # The trained pipeline is the model of that name, not a model named after its class.
                name = trained_as[0] if name is None else name
            else:
                pipeline = copy.copy(model)
                pipeline.estimator = kept_copy(model.estimator)
        elif model is not None and hasattr(model, "predict"):
            check_estimator_instance(model)
            pipeline = api.make_pipeline(kept_copy(model))
        else:
            raise KelvraError("model should be a trained model's name, a pipeline or an estimator.")
        self._check_fits_task(pipeline.estimator, api.dataset.task_type)
        self._check_both_classes(api)
        name = pipeline.name if name is None else name
        if not isinstance(name, str) or not name:
            raise KelvraError("name should be a non-empty string.")
        if name in api.registered_pipeline:
            if (isinstance(model, str) or pipeline is model) and api.registered_pipeline[name] is pipeline:
                # The same registration asked again (a notebook cell run twice).
                return TestResult(data=api.get_leaderboard_registered(), msg_type="info",
                                  msg=f'"{name}" is already registered: it was kept as it is.')
            raise KelvraError(f'A model named "{name}" is already registered.')
        if name in api.training_record and api.custom_model_dict.get(name) is not pipeline:
            raise KelvraError(f'The name "{name}" belongs to another trained model.')
        # A model fitted outside is scored on the inputs it was fitted on, or
        # refused; a refused registration leaves the pipeline as it was.
        held = pipeline.estimator, pipeline._feature_names, pipeline._feature_types
        try:
            if get_model_name(pipeline.estimator) == "arbitrary":
                fit_outside_model(pipeline)
            api.register_model(pipeline, name=name, support_hpo=support_hpo)
        except BaseException as exc:
            pipeline.estimator, pipeline._feature_names, pipeline._feature_types = held
            if isinstance(exc, AssertionError):
                raise KelvraError(f"{exc}.") from None
            if isinstance(exc, KelvraException) or not isinstance(exc, Exception):
                raise
            raise KelvraError(f'Registering "{name}" failed: {_cause(exc)}') from exc
        note = self._weightless_test_note(api)
        if note:
            return TestResult(data=api.get_leaderboard_registered(), msg=note, msg_type="info")
        return TestResult(data=api.get_leaderboard_registered())

    @serves(DiagnoseAPI.model_diagnose)
    @_tells_rows_change
    @safe_execute
    def model_diagnose(self, model=None, show=None, **options):
        """Diagnose a trained or registered model, named by ``model``.

        ``model`` None is the first trained, then registered, model; the
        answer names it when there are more.

        The service is kept per model and built anew when the model is
        trained again or registered.  In a notebook, a call without ``show`` and options opens the diagnostics
        dashboard for ``model`` (default the first trained model).
        """
        page = show is None and not options and _in_notebook()
        model, note = self._default_model(model)
        pipeline = self._model_pipeline(model)
        held = self._services.get(("diagnose", model))
        if held is None or held[0] is not pipeline:
            held = (pipeline, DiagnoseAPI(pipeline=pipeline))
            self._services[("diagnose", model)] = held
        if page:
            from .dashboard.checkup_board import DiagnosePanel

            _show_model_name(model)
            self._open(lambda: DiagnosePanel(held[1], self.platform).diagnose_all_panel(), models=[model])
            return None
        return _noted(held[1].model_diagnose(show=show, **options), note)

    @serves(ExplainAPI.model_explain)
    @_tells_rows_change
    @safe_execute
    def model_explain(self, model=None, show=None, **options):
        """Explain a trained or registered model, named by ``model``.

        ``model`` None is the first trained, then registered, model; the
        answer names it when there are more.

        The service, with its fitted SHAP and LIME explainers, is kept per
        model and built anew when the model is trained again or its data change.
        In a notebook, a call without ``show`` and options opens the explanation
        dashboard for ``model`` (default the first trained model).
        """
        page = show is None and not options and _in_notebook()
        model, note = self._default_model(model)
        pipeline = self._model_pipeline(model)
        key = (pipeline, pipeline.estimator, getattr(pipeline.dataset, "model_scale_token", None),
               tuple(pipeline.get_feature_names()))
        held = self._services.get(("explain", model))
        if held is None or any(a is not b for a, b in zip(held[0][:3], key[:3])) or held[0][3] != key[3]:
            held = (key, ExplainAPI(pipeline=pipeline))
            self._services[("explain", model)] = held
        if page:
            from .dashboard.attribution_board import ExplainPanel

            _show_model_name(model)
            self._open(lambda: ExplainPanel(held[1], self.platform).explain_all_panel(), models=[model])
            return None
        return _noted(held[1].model_explain(show=show, **options), note)

    @serves(InterpretAPI.model_interpret)
    @_tells_rows_change
    @safe_execute
    def model_interpret(self, model=None, show=None, **options):
        """Interpret a trained or registered model, named by ``model``.

        ``model`` None is the first trained, then registered, model that has
        an interpretation; the answer names it when there are more.

        The service is built once per model and keeps both data sides
        prepared; a model it cannot interpret is reported as a message.  In a
        notebook, a call without ``show`` and options opens the interpretation
        dashboard for ``model`` (default the first trained model).
        """
        from .config import INSIGHT_BOARD_SETTING, INTERPRET_SUPPORT

        page = show is None and not options and _in_notebook()
        # The first model (trained, then registered) that has an interpretation; else the first, refused below.
        served = INSIGHT_BOARD_SETTING if page else INTERPRET_SUPPORT
        model, note = self._default_model(model, serves=lambda key: key in served, served="with an interpretation")
        pipeline = self._model_pipeline(model)
        if get_model_name(pipeline.estimator) not in served:
            raise KelvraError(not_interpreted(model, served))
        # Rebuilt when the model is trained again or its data change: the sides hold their rows' results.
        key = (pipeline, pipeline.estimator, getattr(pipeline.dataset, "model_scale_token", None),
               tuple(pipeline.get_feature_names()))
        held = self._services.get(("interpret", model))
        if held is None or any(a is not b for a, b in zip(held[0][:3], key[:3])) or held[0][3] != key[3]:
            held = (key, InterpretAPI(pipeline))
            self._services[("interpret", model)] = held
        if page:
            from .dashboard.insight_board import InterpretPanel

            _show_model_name(model)
            self._open(lambda: InterpretPanel(held[1], self.platform).interpret_all_panel(), models=[model])
            return None
        return _noted(held[1].model_interpret(show=show, **options), note)

    @serves(CompareAPI.model_compare)
    @_tells_rows_change
    @safe_execute
    def model_compare(self, models=None, show=None, **options):
        """Compare two or three trained or registered models.

        ``models`` lists the model names in the order the comparison takes
        them (the first one gives the dataset settings). A dataset that
        differs between them is reported once, when the comparison is built.
        ``models`` None takes the first three of the trained, then the
        registered, models (all of them when there are two or three), and the
        result says which when there were more.  In a notebook, a call without
        ``show`` and options opens the comparison dashboard for two or three
        models.
        """
        page = show is None and not options and _in_notebook()
        note = None
        if models is None:
            known = self._known_models()
            if len(known) < 2:
                raise KelvraError('Need two trained or registered models to compare; run "model_train" first.')
            models = known[:_DEFAULT_COMPARED]
            if len(known) > _DEFAULT_COMPARED:
                shown = ", ".join(f'"{name}"' for name in models)
                note = (f"Compared {shown}, the first {_DEFAULT_COMPARED} "
                        f"of the {len(known)} models; choose others with models=[...].")
        if not isinstance(models, (list, tuple)) or not models or not all(isinstance(m, str) for m in models):
            raise KelvraError("models should be a list of model names.")
        if len(set(models)) != len(models):
            raise KelvraError("models names a model more than once.")
        if page and not 2 <= len(models) <= 3:
            raise KelvraError("The comparison dashboard shows two or three models; choose them with "
                              "models=[...].")
        pipelines = [self._model_pipeline(name) for name in models]
        key = ("compare", tuple(models))
        held = self._services.get(key)
        if held is None or any(a is not b for a, b in zip(held[0], pipelines)):
            named = [p if p.name == name else _NamedPipeline(p, name) for p, name in zip(pipelines, models)]
            api = CompareAPI(pipelines=named)
            warning = api.compare_pipeline_data()
            if warning is not None:
                warning.show_message(use_widgets=False)
            held = (pipelines, api)
            self._services[key] = held
        if page:
            from .dashboard.contrast_board import ModelComparePanel

            if note is not None:
                TestResult(msg=note, msg_type="info").show_message()
            self._open(lambda: ModelComparePanel(held[1], self.platform).compare_all_panel(), models=models)
            return None
        result = held[1].model_compare(show=show, **options)
        if succeeded(result):
            add_notes(result, note)
        return result

    @serves(SegmentedDiagnoseAPI.segmented_diagnose)
    @_tells_rows_change
    @safe_execute
    def segmented_diagnose(self, model=None, show=None, **options):
        """Diagnose a trained or registered model, named by ``model``, segment by segment.

        ``model`` None is the first trained, then registered, model; the
        answer names it when there are more.

        In a notebook, a call without ``show`` and options opens the segmented
        diagnostics dashboard for ``model`` (default the first trained model).
        """
        page = show is None and not options and _in_notebook()
        model, note = self._default_model(model)
        pipeline = self._model_pipeline(model)
        held = self._services.get(("segmented", model))
        if held is None or held[0] is not pipeline:
            held = (pipeline, SegmentedDiagnoseAPI(pipeline))
            self._services[("segmented", model)] = held
        if page:
            from .dashboard.partition_board import SegmentedPanel

            _show_model_name(model)
            self._open(lambda: SegmentedPanel(platform=self.platform, segmented_api=held[1]).whole_partition_board(),
                       models=[model])
            return None
        return _noted(held[1].segmented_diagnose(show=show, **options), note)

    @serves(FairnessAPI.model_fairness)
    @_tells_rows_change
    @safe_execute
    def model_fairness(self, model=None, show=None, use_solas=False, **options):
        """Fairness of a trained or registered model, named by ``model``.

        ``model`` None is the first trained, then registered, model; the
        answer names it when there are more.

        The service (and its group pairs) is kept per model; the table it
        studies holds the dataset's own columns.  ``use_solas`` runs the study
        on the solas-ai disparity library, whose keys and options
        ``help(FairnessAPI_solas.model_fairness)`` shows.  Group
        lists that name the pairs held reuse them; others replace them, which
        the message says.  In a notebook, a call without ``show`` and options
        opens the fairness dashboard for ``model`` (default the first trained
        model).
        """
        check_flag(use_solas, "use_solas")
        page = show is None and not options and _in_notebook()
        model, note = self._default_model(model)
        pipeline = self._model_pipeline(model)
        key = ("fairness_solas" if use_solas else "fairness", model)
        service_class = FairnessAPI_solas if use_solas else FairnessAPI

        def build():
            return service_class(pipeline, self.data_api.highcode_mode, original_scale=True)

        if page:
            from .dashboard.equity_board import FairnessPanel

            _show_model_name(model)
            service = self._fairness_service(key, pipeline, build)
            self._open(lambda: FairnessPanel(service, self.platform, use_solas).equity_board(), models=[model],
                       study=lambda: self._study_of(key))
            return None
        return _noted(self._fairness_study(key, pipeline, build, lambda service, given: service.model_fairness(
            show=show, **given), options), note)

    @serves(FairnessCompareAPI.compare_fairness)
    @_tells_rows_change
    @safe_execute
    def model_fairness_compare(self, models=None, show=None, **options):
        """Several models' fairness side by side; ``models`` lists their names.

        ``models`` None takes every trained, then registered, model, and the
        result says which.  The service (and its group pairs) is kept per list
        of models.  In a notebook, a call without ``show`` and options opens
        the fairness comparison dashboard over ``models``.
        """
        page = show is None and not options and _in_notebook()
        note = None
        if models is None:
            models = self._known_models()
            if not models:
                raise KelvraError('Need to run "model_train" or "register" first.')
            shown = ", ".join(f'"{name}"' for name in models)
            note = f"Compared every trained, then registered, model: {shown}; choose others with models=[...]."
        if not isinstance(models, (list, tuple)) or not models or not all(isinstance(m, str) for m in models):
            raise KelvraError("models should be a list of trained or registered model names.")
        if len(set(models)) != len(models):
            raise KelvraError("models names a model more than once.")
        pipelines = {name: self._model_pipeline(name) for name in models}
        key = ("fairness_compare", tuple(models))

        def build():
            return FairnessCompareAPI(pipelines, self.data_api.highcode_mode)

        if page:
            from .dashboard.equity_board import FairnessComparePanel

            if note is not None:
                TestResult(msg=note, msg_type="info").show_message()
            service = self._fairness_service(key, list(pipelines.values()), build)
            self._open(lambda: FairnessComparePanel(service, self.platform).compare_all_panel(), models=models,
                       study=lambda: self._study_of(key))
            return None
        return _noted(_comparison_pairs_hint(self._fairness_study(
            key, list(pipelines.values()), build, lambda service, given: service.compare_fairness(show=show, **given),
            options)), note)

    def _fairness_service(self, key, pipelines, build):
        """The fairness service kept under ``key``, built anew when its model (or models) changed."""
        held = self._services.get(key)
        listed = pipelines if isinstance(pipelines, list) else [pipelines]
        if held is None or len(held[0]) != len(listed) or any(a is not b for a, b in zip(held[0], listed)):
            held = (listed, build())
            self._services[key] = held
        return held[1]

    def _fairness_study(self, key, pipelines, build, run, options):
        """Run one fairness study on the kept service, so that a notebook cell can run again.

        Group lists that name the pairs the service holds reuse them (the
        service refuses to add a pair twice).  Other group lists replace the
        held pairs: the study runs on a new service, which is kept when the
        study succeeds, and the message says that the pairs were replaced.
        """
        result = self._fairness_answer(key, pipelines, build, run, options)
        discarded = self._discarded_pairs.get(key)
        if discarded is not None:
            if self._services[key][1].fairness.reference_groups:
                del self._discarded_pairs[key]  # pairs set again
            elif not succeeded(result) and any(options.get(name) is None for name in _GROUP_LISTS):
                # A call that gives its pairs and is refused for another option is not told to give them.
                add_notes(result, discarded)
        return result

    def _fairness_answer(self, key, pipelines, build, run, options):
        service = self._fairness_service(key, pipelines, build)
        groups = [options.get(name) for name in _GROUP_LISTS]
        if any(group is None for group in groups) or not service.fairness.reference_groups:
            return run(service, options)
        asked = requested_pairs(service.fairness, *groups, options.get("weighted"))
        # A weighted pair and a category pair can carry the same labels: the held pairs are reused only
        # when the same positions are weighted.
        if asked == pair_snapshot(service.fairness) and \
                weighted_categories(groups[0], options.get("weighted")) == list(service.fairness.weighted_group) \
                and same_level_kinds(service.fairness, *groups[1:], options.get("weighted")):
            return run(service, {name: value for name, value in options.items()
                                 if name not in _GROUP_LISTS + ("weighted",)})
        fresh = build()
        result = run(fresh, options)
        if succeeded(result):
            self._services[key] = (self._services[key][0], fresh)
            add_notes(result, "The group pairs of the earlier study were replaced by the ones given.")
        return result
