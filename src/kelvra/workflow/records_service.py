"""The data workflow service: loading, metadata, preparation and feature selection.

`DataAPI` holds one dataset object and is driven from notebook cells and by the
data and feature-selection dashboards.  `DataGraph` draws the feature-selection
and distance charts.
"""

from copy import deepcopy

import numpy as np
import pandas as pd

from ..utils.kernel import display
from ..utils.figures import new_figure, show_figure
from ..data._binding import exact_types
from ..data.base import DataSet
from ..data.ingest import StoreNotSet, download_failure_reason, fetch_online_data, fetch_spark_data
from ..data.sample_divider import kmeans_cluster_labels
from ..exceptions import KelvraError
from ..utils import TestResult, parameter_check, render_validation, safe_execute
from ..utils._html import RichText
from ..utils.number_format import column_format
from ..utils.results import add_notes, mark_shown
from ..utils.validation import FORWARD_PHASE_CEILING, KERNEL_CEILING, check_count, check_figsize, shown_value

SELECT_METHODS = ["pfi", "cor", "dcor", "rcit"]
CORR_ALGORITHMS = ["pearson", "spearman"]
# A larger threshold keeps more features for these methods (a share of the
# importance, a p-value), a smaller one for the others (a correlation).
_KEEP_MORE_ABOVE = ("pfi", "rcit")

# The most decimals the data summary's numbers are written with, one format a column.
SUMMARY_DECIMALS = 4


def _preset_names(preset):
    """The preset as a list of names: a list, a tuple or a one-dimensional array (a text is no list)."""
    if isinstance(preset, np.ndarray) and preset.ndim == 1:
        return preset.tolist()
    if isinstance(preset, list):
        return preset
    if isinstance(preset, tuple):
        return list(preset)
    raise KelvraError(f"preset should be a list of feature names, not {shown_value(preset, typed=True)}.")


def _no_feature_selected(result):
    """The refusal of a selection that keeps no feature: which setting, and which way to move it."""
    method = result.get("method")
    way = "a larger" if method in _KEEP_MORE_ABOVE else "a smaller"
    return (f'The selection by "{method}" with threshold {result.get("threshold")} keeps no feature, and '
            f"model training requires at least one: choose {way} threshold.")


def _nothing_recorded(result):
    """The note of a selection of no feature that was only to be shown."""
    method = result.get("method")
    way = "a larger" if method in _KEEP_MORE_ABOVE else "a smaller"
    return (f'The selection by "{method}" with threshold {result.get("threshold")} keeps no feature, so it is '
            f"not recorded and nothing can be applied; the table shows every feature's result: choose {way} "
            "threshold to keep some.")


def _with_category_note(result, record):
    """Say how "cor" and "dcor" scored the categorical features (not by their labels' codes)."""
    named = record.get("categorical_features") or []
    if named and record.get("method") in ("cor", "dcor"):
        listed = ", ".join(shown_value(name) for name in named)
        if record["method"] == "cor":
            how = ("the correlation ratio eta of the target"
                   + ("'s ranks" if record.get("algorithm") == "spearman" else "")
                   + " on its levels (for a 0/1 target, Cramer's V), from 0 to 1")
        else:
            how = "the distance correlation of its levels one-hot (rows of different levels at distance 1)"
        add_notes(result, f"A categorical feature ({listed}) is scored by {how}, "
                          "which does not depend on the levels' labels or their order.")
    return result


def _both_failures(first, second):
    """The causes of two failed download attempts, the asked mode's first; one when alike."""
    reasons = [download_failure_reason(exc) for exc in (first, second)
               if not isinstance(exc, StoreNotSet)]
    if len(reasons) == 2 and reasons[0] != reasons[1]:
        return f"{reasons[0]} The other address: {reasons[1]}"
    return reasons[0]


class DataAPI:
    """The data workflow service over one dataset object."""

    def __init__(self, dataset=None, highcode_mode=False, mode="external"):
        self.mode = mode
        self.fs_list = []
        self.dataset = dataset
        self.data_prepared = False
        self.highcode_mode = highcode_mode
        # Called when a change of the column types or exclusions resets the preparation (an open
        # preparation page then says so); a listener that returns False is dropped.
        self._reset_listeners = []

    # ------------------------------------------------------------- loading
    @safe_execute
    def ingest(self, data):
        """Make a deep copy of ``data`` (a DataFrame or 2-D array) the service's dataset."""
        copy = deepcopy(data)
        self.dataset = DataSet(data=copy, normalize_strategy="minmax", encode_strategy="ordinal")

    def get_dataframe(self):
        """The dataset's table itself (not a copy)."""
        return self.dataset.data

    @safe_execute
    def load_online_data(self, dataset, mode="external"):
        """A demonstration dataset by name, retried once in the other address mode.

        Returns ``TestResult(data=<DataFrame>)``, whose data is None for a name
        outside the catalogue, and whose ``msg`` (type "info") notes a cached
        copy that had to be downloaded again.  When both modes fail the
        message is "Loading Fail: " and the cause: "No network." where no
        store answered, else what the store answered (an HTTP status, a
        certificate it could not prove, a redirect away from HTTPS, a body
        that is not a table or is too large, a download past its deadline).
        """
        try:
            data, note = fetch_online_data(dataset=dataset, mode=mode)
        except Exception as first:
            try:
                other = "external" if mode == "internal" else "internal"
                data, note = fetch_online_data(dataset=dataset, mode=other)
            except Exception as second:
                if isinstance(first, StoreNotSet) and isinstance(second, StoreNotSet):
                    # Nothing was tried on the network: say what to configure, naming
                    # both variables, since either store would have been used.
                    raise KelvraError(str(first.with_other(second)))
                # Raised while the failure is handled: both failures stay
                # chained to it for whoever reads the traceback.
                # A name that is not text is refused before any download, and
                # answered as a failed load.
                cause = (_both_failures(first, second) if isinstance(dataset, str)
                         else "No network.")
                raise KelvraError("Loading Fail: " + cause)
        return TestResult(data=data, msg=note, msg_type="info" if note else None)

    @safe_execute
    def load_spark_data(self, path, sample_size=None, sample_by_feature=None,
                        sample_fractions=None, random_state=0):
        """A Spark table, whole or sampled, as ``TestResult(data=<DataFrame>)``.

        The result's "info" message says when the table loaded is not the one
        asked (see ``fetch_spark_data``).
        """
        data, note = fetch_spark_data(path=path, sample_size=sample_size,
                                      sample_by_feature=sample_by_feature,
                                      sample_fractions=sample_fractions, random_state=random_state)
        return TestResult(data=data, msg=note, msg_type="info" if note else None)

    # ------------------------------------------------------ summary and types
    @safe_execute
    def data_summary(self, feature_type=None, feature_exclude=None, silent=False):
        """Reset the types, apply ``feature_type`` and ``feature_exclude``, and show the summary.

        feature_type : dict of column name to "numerical" or "categorical"
            The types to set; the other columns keep the type read from the data.
        feature_exclude : list of column names to leave out of the preparation.
        silent : bool, default False; True shows no tables.

        Returns ``TestResult(data=<dict>)`` with the "Numerical" and
        "Categorical" tables and the "Shape".  When the requested types and
        exclusions are those the data has already, nothing is reset: the
        preparation and the feature selection stay.
        """
        argument_valid_dict = {"general": [
            [feature_type, "feature_type", dict, False],
            [feature_exclude, "feature_exclude", list, False],
            [silent, "silent", bool, False],
        ]}
        render_validation(argument_valid_dict["general"])
        # Asking for the metadata the data already has keeps the preparation,
        # the feature selection and the models trained on them.
        if not self.dataset.metadata_unchanged(feature_type, feature_exclude):
            self.initialize_meta()
            if feature_type is not None:
                for change_feature, change_type in feature_type.items():
                    self.set_meta(change_feature, change_type)
            self.set_exclude([] if feature_exclude is None else feature_exclude)
        if feature_exclude is None:
            feature_exclude = []
        summary = self.get_summary()

        def highlight_rows(x):
            if x["name"] in feature_exclude:
                return ["background-color: grey"] * x.shape[0]
            return [""] * x.shape[0]

        if not silent:
            numerical = summary["Numerical"]
            categorical = summary["Categorical"]
            # Names and values come from the user's file: escape them, since
            # the tables reach the notebook as raw HTML.
            numerical_html = (numerical.style.apply(highlight_rows, axis=1)
                              .set_table_attributes("style='display:inline'")
                              .set_caption("Numerical Attributes")
                              .format(formatter={**{name: column_format(numerical[name].to_numpy(dtype=float),
                                                                        SUMMARY_DECIMALS)
                                                    for name in numerical.columns
                                                    if pd.api.types.is_float_dtype(numerical[name].dtype)},
                                                 "n_missing": "{:.0f}"},
                                      escape="html"))
            categorical_html = (categorical.style.apply(highlight_rows, axis=1)
                                .set_table_attributes("style='display:inline'")
                                .set_caption("Categorical Attributes")
                                .format(escape="html"))
            # Outside a notebook the same tables as text.
            text = "\n\n".join(f"{caption}\n{table.to_string() if len(table) else '(none)'}" for caption, table in
                                (("Numerical Attributes", numerical), ("Categorical Attributes", categorical)))
            display(RichText(text, numerical_html._repr_html_() + categorical_html._repr_html_()))
            print("Data Shape:{}".format(summary["Shape"]))
            mark_shown(summary)
        return TestResult(figure=None, data=summary)

    def get_summary(self):
        return self.dataset.summary()

    def set_meta(self, change_feature, change_type):
        self.dataset.update_meta_info(change_feature, change_type)

    def initialize_meta(self):
        self.dataset.init_data()
        self.set_data_non_prepared()

    def set_exclude(self, exclude_lis):
        self.dataset.set_excluded_feature(exclude_lis)
        self.set_data_non_prepared()

    # ----------------------------------------------------------- preparation
    def get_config(self):
        """The configuration table of the dataset's preparation ("Config", "Value")."""
        dataset = self.dataset
        dropped = {dataset.target_name, dataset.sample_weight_name}
        excluded = [name for name in dict.fromkeys(dataset.excluded_feature)
                    if name not in dropped]
        if dataset.split_method == "kmeans":
            test_ratio = dataset.spliter.new_test_ratio
        elif dataset.split_method == "manual":
            # The split's own share, as the other methods give theirs: outliers left out later change
            # the rows in use, not the preparation.
            test_ratio = dataset._test_idx.shape[0] / (dataset._train_idx.shape[0]
                                                       + dataset._test_idx.shape[0])
        else:
            test_ratio = dataset.test_ratio
        rows = [["Excluded columns", excluded],
                ["Target variable", dataset.target_name],
                ["Sample weight", dataset.sample_weight_name],
                ["Task type", dataset.task_type],
                ["Split method", dataset.split_method],
                ["Test ratio", test_ratio],
                ["Random state", dataset.random_state]]
        if dataset.task_type == "classification" and dataset.yt is not None:
            # The target's labels are coded in their sorted order: which is class 1 is said here first.
            rows.insert(4, ["Classes", ", ".join(dataset.class_name(code) for code in (0, 1))])
        return pd.DataFrame(rows, columns=["Config", "Value"])

    def set_data_prepared(self):
        self.data_prepared = True

    def set_data_non_prepared(self):
        was_prepared = self.data_prepared or getattr(self.dataset, "train_idx", None) is not None
        self.data_prepared = False
        if was_prepared and getattr(self.dataset, "train_idx", None) is None:
            self._reset_listeners[:] = [listener for listener in self._reset_listeners if listener() is not False]

    def on_preparation_reset(self, listener):
        """Call ``listener()`` each time a change of the column types or exclusions resets the preparation,
        until it returns False."""
        self._reset_listeners.append(listener)

    @safe_execute
    @exact_types(target=(str, type(None)), sample_weight=(str, type(None)),
                 task_type=(str, type(None)), split_method=(str,), random_state=(int,))
    def prepare_data(self, target: str = None, sample_weight: str = None, task_type: str = None,
                     split_method: str = "random", test_ratio: "Union[float, list]" = 0.2,
                     random_state: int = 0, train_idx: "np.ndarray" = None,
                     test_idx: "np.ndarray" = None, silent: bool = False):
        """Set target, sample weight and task type, split the rows, and show the configuration.

        target : a column name, default the last included column
            A classification target holds exactly two classes; a regression
            one finite numbers.  Neither may miss a value.
        sample_weight : a column name of finite, non-negative row weights, not all 0.
        task_type : "regression" or "classification"
            Default: regression for a numerical target, else classification.
        split_method : "random" (default), "outer-sample" or "kmeans"
            A random draw of the test rows; the rows nearest the centre in
            principal-component space (the outer rows train); or a draw within each k-means cluster
            of the numerical columns.
        test_ratio : the test share, a float between 0 and 1 (default 0.2)
            For "kmeans", a list of one share per cluster, each from 0 to 1.
        random_state : integer seed from 0 to 4294967295 (default 0).
        train_idx, test_idx : 1-D integer arrays of row positions, given together
            A split of your own (split method "manual"): no repeated position,
            none outside the data, and no row in both.
        silent : bool, default False; True shows no configuration table.

        The features are the included columns but the target and the weight;
        one of dates or times, with infinite values, or of text with a
        different value in every row (likely an identifier) is refused naming it.
        The same request on the same data keeps the preparation as it is.
        """
        columns = self.dataset.columns
        argument_valid_dict = {"general": [
            [target, "target", columns, False],
            [sample_weight, "sample_weight", columns, False],
            [random_state, "random_state", int, False],
            [task_type, "task_type", ["regression", "classification", "Regression",
                                      "Classification"], False],
            [split_method, "split_method", ["random", "outer-sample", "kmeans"], False],
            [train_idx, "train_idx", np.ndarray, False],
            [test_idx, "test_idx", np.ndarray, False],
            [silent, "silent", bool, False],
        ]}
        render_validation(argument_valid_dict["general"])
        if split_method == "random" and not isinstance(test_ratio, float):
            raise KelvraError("test_ratio should be float (0 to 1).")
        if split_method == "kmeans" and not isinstance(test_ratio, list):
            raise KelvraError(
                "test_ratio should be a list of float (0 to 1) as split_method is kmeans.")
        self.dataset.data_prepare(target_name=target, sample_weight_name=sample_weight,
                                  task_type=task_type, test_ratio=test_ratio,
                                  split_method=split_method, random_state=random_state,
                                  train_idx=train_idx, test_idx=test_idx)
        self.config_info = self.get_config()
        if not silent:
            pd.set_option("display.max_colwidth", 200)
            display(self.config_info)
            mark_shown(self.config_info)
        self.set_data_prepared()
        return TestResult(data=self.config_info)

    @safe_execute
    def cluster_preview(self, n_clusters, random_state=0):
        """Rows per cluster of the "kmeans" split for this count and seed.

        ``TestResult(data=<int array>)``, entry i the size of cluster i (0 for a
        cluster that gets no row): the clusters the split itself forms from the
        dataset's numerical included columns.
        """
        if isinstance(n_clusters, bool) or not isinstance(n_clusters, (int, np.integer)) \
                or n_clusters < 1:
            raise KelvraError("n_clusters should be a positive integer.")
        # The seed the split would take: a preview under any other would show clusters the split never forms.
        if isinstance(random_state, bool) or not isinstance(random_state, (int, np.integer)):
            raise KelvraError("random_state should be int.")
        if not 0 <= random_state < 2 ** 32:
            raise KelvraError("random_state should be an integer from 0 to 4294967295.")
        numbers = self.dataset.get_numeric_data()
        if numbers.shape[1] == 0:
            raise KelvraError("The kmeans split needs at least one numerical column.")
        if n_clusters > numbers.shape[0]:
            raise KelvraError("The kmeans split needs more rows than clusters.")
        labels = kmeans_cluster_labels(numbers, int(n_clusters), random_state)
        return TestResult(data=np.bincount(labels, minlength=int(n_clusters)))

    # ------------------------------------------------------ feature selection
    @safe_execute
    def select_feature(self, method="cor", corr_algorithm="pearson", preset=None, threshold=None,
                       kernel_size=100, n_forward_phase=2, figsize=(8, 6), apply_result=True):
        """Run one feature-selection method, chart it, record it and (by default) apply it.

        Returns the chart and a table of the features: for "pfi", "cor" and
        "dcor" the score as a number ("Importance" or "Coefficient", to six
        decimals) and "Selected" as 1 or 0; for "rcit" each feature's label.

        method : "pfi", "cor" (default), "dcor" or "rcit"
            Permutation importance of a boosted-tree model, correlation with
            the target, distance correlation with the target, or a Markov
            blanket of the target grown by conditional independence tests.
            A categorical feature has no order, so "cor" and "dcor" score it
            by measures that do not depend on its levels' labels: "cor" by the
            correlation ratio eta (the square root of the share of the
            target's variance between the levels' means, 0 to 1; on the
            target's ranks for "spearman"; for a 0/1 target it equals Cramer's
            V), "dcor" by the distance correlation of its one-hot levels (rows
            of two different levels are at distance 1). Numerical features are
            scored by Pearson's (Spearman's) and the distance correlation of
            their values. The table's note names the categorical features.
        threshold : number from 0 to 1; its meaning depends on ``method``
            "pfi": the share of the total importance that the most important
            features cover (default 0.99; higher selects more).
            "cor": the least absolute correlation a feature needs (default 0.1;
            lower selects more).
            "dcor": the least distance correlation a feature needs (default 0.1;
            lower selects more).
            "rcit": the p-value at or below which a feature counts as dependent
            on the target (default 1e-6; higher selects more).
        corr_algorithm : "pearson" (default) or "spearman", for "cor".
        preset : feature names that "rcit" starts its blanket with.
        kernel_size : random features of the "rcit" test, 1 to 10,000 (default 100)
            Each test given a blanket costs about rows x kernel_size x the
            smaller of the two, on one core: 0.2 s at 480 training rows and
            1,000 features, 1.9 s at 10,000; 0.9 s and 19 s at 2,000 rows.
            A forward phase tests every feature outside the blanket; then
            each shrinking pass tests every member given the others and drops
            the least dependent one if it looks independent, until all that
            are left are dependent (of two near-copies of the target's
            driver, one stays; of two exact copies one is tested, and the
            note names the copy). Each test holds its level (noise is admitted
            at about the threshold) whatever the rows and the blanket's size:
            its regression on the blanket's random features spends degrees of
            freedom, which the test accounts for; where it would leave fewer
            than 20 of the training rows' (a blanket of several features on a
            few dozen rows, say), the phase or pass stops there and the note
            says so (more rows or a smaller kernel_size let it go on). A search
            estimated at more than a minute says its estimate before it runs.
            A progress bar shows the tests in a notebook.  Its memory is
            about 32 bytes x rows x kernel_size (1 GB at 2,000 rows and
            10,000 features): a size the free memory cannot hold is refused
            before the tests run, with the estimate.
        n_forward_phase : forward phases of "rcit", 1 to 100 (default 2).
        apply_result : bool, default True
            Use the selected features from now on.  A selection of no feature
            is refused (model training needs one): the features in use are kept.
            With False, a selection of no feature still returns its table and
            chart, with a warning; it is not recorded.
        figsize : (width, height) of the chart, default (8, 6)
            In inches, 1 to 5,000 pixels a side at the figure's dpi
            (0.01 to 50 inches at 100 dpi).
        """
        argument_valid_dict = {"general": [
            [threshold, "threshold", float, False],
            [kernel_size, "kernel_size", int, False],
            [n_forward_phase, "n_forward_phase", int, False],
            [apply_result, "apply_result", bool, False],
            [figsize, "figsize", tuple, False],
        ]}
        parameter_check(method, "method", SELECT_METHODS, True)
        render_validation(argument_valid_dict["general"])
        check_figsize(figsize)
        # Given to another method, the counts of "rcit" are still checked as "rcit" would (then not used).
        for value, name, ceiling in ((kernel_size, "kernel_size", KERNEL_CEILING),
                                     (n_forward_phase, "n_forward_phase", FORWARD_PHASE_CEILING)):
            if method == "rcit" or value is not None:
                check_count(value, name, ceiling)
        parameter_check(corr_algorithm, "corr_algorithm", CORR_ALGORITHMS, False)
        if preset is not None:
            allowed = self.dataset.feature_names_user_select
            preset = _preset_names(preset)
            for element in preset:
                # Feature names are texts: anything else (a number, a list) is no member.
                if not (isinstance(element, str) and element in allowed):
                    raise KelvraError("Elements in preset should be within %s." % (allowed,))
        graph = DataGraph()
        dataset = self.dataset
        if method == "rcit":
            result = dataset.feature_selection_rcit(
                threshold=threshold, pre_mbset=[] if preset is None else preset,
                rcit_numf=kernel_size, rcit_k=n_forward_phase)
            names = result["feature_names"]
            labels = ["Significant" if name in result["selected_features"] else "Insignificant"
                      for name in names]
            table = pd.DataFrame(np.concatenate([np.array(names).reshape(-1, 1),
                                                 np.array(labels).reshape(-1, 1)], axis=1),
                                 columns=["Feature name", "RCIT Fine-Tuned"])
            fig, ind_ = graph.plot_feature_select(result, figsize=figsize)
            positions = _heatmap_rows_as_positions(result, ind_)
            table = table.iloc[positions].iloc[::-1].sort_values(
                "RCIT Fine-Tuned", ascending=False, kind="stable")
        else:
            if method == "pfi":
                result = dataset.feature_selection_pfi(threshold)
                value_column = "Importance"
            elif method == "cor":
                result = dataset.feature_selection_corr(threshold, algorithm=corr_algorithm)
                value_column = "Coefficient"
            else:
                result = dataset.feature_selection_distcorr(threshold)
                value_column = "Coefficient"
            names = result["feature_names"]
            flags = [1 if name in result["selected_features"] else 0 for name in names]
            # Numbers as numbers (a sort by the score orders by value), the last feature first.
            table = pd.DataFrame({
                "Feature name": pd.Series([str(name) for name in names][::-1], dtype=object),
                value_column: np.round(np.asarray(result["importance"], dtype=float), 6)[::-1],
                "Selected": np.array(flags, dtype=np.int64)[::-1]})
            # Asked only to look, a selection of nothing still shows its scores.
            fig = _draw_feature_select(result, 10, figsize, refuse_empty=apply_result)
        if not result["selected_features"]:
            # Never recorded (the history holds selections a model can train
            # on): refused when it was to be applied, shown with the reason when not.
            if apply_result:
                raise KelvraError(" ".join([_no_feature_selected(result), *result.get("notes", ())]))
            refused = TestResult(figure=fig, data=table, msg=_nothing_recorded(result), msg_type="warn")
            add_notes(refused, *result.get("notes", ()))
            return refused
        self.fs = result
        self.fs_list.append(result)
        if apply_result:
            self.apply_feature_select(self.fs_list[-1]["selected_features"])
        done = _with_category_note(TestResult(figure=fig, data=table), result)
        add_notes(done, *result.get("notes", ()))
        return done

    def apply_feature_select(self, selected_features):
        """Use these features of the dataset from now on."""
        self.dataset.apply_feature_select(selected_features)

    def get_fs_table(self):
        """One row per feature-selection run: "Index", "Method", "Threshold", "Preset", "Selected"."""
        methods, thresholds, presets, selected = [], [], [], []
        for record in self.fs_list:
            methods.append(record["method"])
            thresholds.append(record["threshold"])
            presets.append(record["preset"])
            selected.append(record["selected_features"])
        table = pd.concat([pd.Series(methods, name="Method", dtype=object),
                           pd.Series(thresholds, name="Threshold", dtype=object),
                           pd.Series(presets, name="Preset", dtype=object),
                           pd.Series(selected, name="Selected", dtype=object)], axis=1)
        table = table.reset_index()
        table.columns = ["Index", "Method", "Threshold", "Preset", "Selected"]
        return table


def _heatmap_rows_as_positions(result, ind_):
    """The heat map's row order (top first) as positions into "feature_names".

    Without logged iterations the heat map has one row per selected feature,
    so its positions count over the selection: map them back by name, and put
    the features it does not show at the top.
    """
    names = list(result["feature_names"])
    if len(result["logs"]):
        return [int(i) for i in ind_]
    shown = [result["selected_features"][int(i)] for i in ind_]
    hidden = [name for name in names if name not in shown]
    return [names.index(name) for name in hidden + shown]


class DataGraph:

    @staticmethod
    def plot_distance(diagnose_result, figsize=(8, 6)):
        fig, ax = new_figure(figsize)
        ax.bar(diagnose_result.value["x"], diagnose_result.value["y"])
        ax.set_title(diagnose_result.value["title"], fontsize=15)
        ax.set_ylabel(diagnose_result.value["distance_metric"], fontsize=12)
        ax.tick_params(axis="x", labelrotation=45)
        fig.set_layout_engine("tight")
        show_figure(fig)
        return fig

    @staticmethod
    def plot_feature_select(feature_select_result, max_show=10, figsize=(8, 6)):
        return _draw_feature_select(feature_select_result, max_show, figsize)


def _draw_feature_select(result, max_show, figsize, refuse_empty=True):
    method = result["method"]
    if method in ("pfi", "cor", "rit", "dcor"):
        return _draw_bars(result, max_show, figsize, refuse_empty)
    if method == "rcit":
        return _draw_rcit(result, figsize)
    raise KelvraError("Unsupported value of method.")


def _draw_bars(result, max_show, figsize, refuse_empty=True):
    from matplotlib.patches import Patch
    method = result["method"]
    cal_method = result["cal_method"]
    # Decide everything before drawing: an unsupported combination draws nothing.
    if cal_method not in ("accumulated", "absolute") or (cal_method == "absolute"
                                                          and method == "pfi"):
        raise KelvraError("Unsupported value of method.")
    if isinstance(max_show, (bool, np.bool_)) or not isinstance(max_show, (int, np.integer)) \
            or max_show < 1:
        raise KelvraError("max_show should be a positive integer.")

    names = np.array(result["feature_names"])
    importance = np.array(result["importance"], dtype=float)
    n = len(names)
    max_show = min(int(max_show), n)
    if cal_method == "accumulated":
        sort_ind = np.argsort(importance, kind="stable")
    elif method == "cor":
        sort_ind = np.argsort(np.abs(importance), kind="stable")
    elif method == "rit":
        sort_ind = np.argsort(importance, kind="stable")[::-1]
    else:
        sort_ind = np.argsort(importance, kind="stable")

    X = list(names[sort_ind][-max_show:]) if max_show else []
    shown = importance[sort_ind][-max_show:] if max_show else importance[:0]
    if method == "cor":
        height = list(np.abs(shown))
        label = list(np.sign(shown))
        color = ["#2596be" if s == 1 else "#e28743" for s in label]
    else:
        height = list(shown)
        color = "#2596be"
    if cal_method == "accumulated" and n != max_show:
        X = ["Others"] + X
        height = [np.sum(importance[:-max_show])] + height
        if isinstance(color, list):
            color = ["#2596be"] + color

    fig, ax = new_figure(figsize)
    y_pos = np.arange(len(X))
    ax.barh(y_pos, height, color=color)
    ax.set_yticks(y_pos, labels=X)
    if cal_method == "accumulated":
        cut_point = result["cut_point"]
        cut = cut_point if cut_point <= max_show else \
            max_show + (cut_point - max_show) / (n - max_show)
        ax.axhline(len(height) - (cut * 2 + 1) / 2, linestyle="--", color="red")
        title = "XGB-based Feature Importance"
    else:
        cut = result["threshold"]
        ax.axvline(cut, linestyle="--", color="red")
        if method == "rit":
            ax.set_xlim(0, cut * 1.1)
            title = "RIT"
        elif method == "cor":
            legend_elements = [Patch(facecolor="#2596be", edgecolor="black", label="Positive"),
                               Patch(facecolor="#e28743", edgecolor="black", label="Negative")]
            ax.legend(handles=legend_elements, loc="lower right")
            title = ("Pearson Correlation" if result["algorithm"] == "pearson"
                     else "Spearman Correlation")
        else:
            title = "Distance Correlation"
    if len(result["importance"]) > 10:
        title = title + " (Top10)"
    ax.set_title(title, fontsize=15)
    fig.set_layout_engine("tight")
    show_figure(fig)
    if refuse_empty and len(result["selected_features"]) == 0:
        raise KelvraError(_no_feature_selected(result))
    return fig


def _rcit_state_matrix(result):
    names = list(result["feature_names"])
    logs = result["logs"]
    threshold = result["threshold"]
    selected = list(result["selected_features"])
    if len(logs) == 0:
        mat = pd.DataFrame(np.array([3] * len(selected)).reshape(1, -1), columns=selected).T
        return mat.astype(float), list(range(len(selected)))

    mb = [log["mbset"] for log in logs]
    p_values = pd.DataFrame(np.array([log["p_value"] for log in logs], dtype=float),
                            columns=names)
    table = p_values.mask(p_values > threshold, 6.0).mask(p_values <= threshold, -1.0)
    for i in range(len(logs)):
        for position in mb[i]:
            value = table.iloc[i, position]
            if value not in (6.0, -1.0):
                table.iloc[i, position] = 2.0
    table = table.replace({2.0: 3.0, 6.0: 1.0, -1.0: 2.0})
    table.loc[len(logs)] = np.nan
    table.loc[len(logs), selected] = 3.0
    mat = table.fillna(0).T

    values = mat.values
    n_rows, n_cols = values.shape
    selected_rows, removed, equal = [], [], []
    for c in range(n_cols):
        group = []
        for r in np.where(values[:, c] == 1)[0]:
            if r not in selected_rows and r not in removed:
                removed.append(r)
        for r in np.where(values[:, c] == 3)[0]:
            if r not in selected_rows and r not in removed:
                selected_rows.append(r)
                group.append(r)
        if group:
            equal.append(group)
    ind_ = selected_rows + removed[::-1]
    for group in equal:
        sums = [values[r].sum() for r in group]
        order = np.argsort(sums, kind="stable")
        start = min(ind_.index(r) for r in group)
        ind_[start:start + len(group)] = [group[i] for i in order][::-1]
    ind_ = ind_ + [r for r in range(n_rows) if r not in ind_]
    ind_ = [int(r) for r in ind_[::-1]]
    return mat, ind_


def _draw_rcit(result, figsize):
    import seaborn as sns
    if len(result["logs"]) == 0 and len(result["selected_features"]) == 0:
        raise KelvraError(_no_feature_selected(result))
    mat, ind_ = _rcit_state_matrix(result)
    n = 4
    fig, ax = new_figure(figsize)
    cmap = sns.color_palette("Blues", n)
    sns.heatmap(mat.iloc[ind_], cmap=cmap, vmin=0, vmax=3, ax=ax)
    colorbar = ax.collections[0].colorbar
    colorbar.ax.invert_yaxis()
    r = colorbar.vmax - colorbar.vmin
    colorbar.set_ticks([colorbar.vmin + 0.5 * r / n + r * k / n for k in range(n)])
    colorbar.set_ticklabels(["Removed", "Insignificant", "Significant", "Selected"])
    ax.set_title("RCIT", fontsize=15)
    ax.set_xlabel("Iterations", fontsize=12)
    ax.set_ylabel("Features", fontsize=12)
    fig.set_layout_engine("tight")
    show_figure(fig)
    return fig, ind_


__all__ = ["DataAPI", "DataGraph"]
