"""The explanation service: one dispatcher, ``model_explain(show=...)``, over the
post-hoc explainers of one model pipeline.

Ten views, each returning ``TestResult(figure=..., data=<table>)``:
permutation importance ("pfi"), partial dependence ("pdp"), ICE curves
("ice"), pairwise H-statistics ("hstats"), accumulated local effects ("ale"),
four SHAP views ("shap_fi", "shap_summary", "shap_scatter", "shap_waterfall")
and LIME ("lime").

The SHAP and LIME explainers are kept on the service with the parameters that
built them (``shap_obj``/``shap_params``, ``lime_obj``/``lime_params``): SHAP
per data side and sample size, LIME per data side. Every other view builds a
new explainer per call. With ``original_scale`` the feature values of the
tables and figures are in the data's own units, categories named by their
labels; without it they stay on the model's scale.
"""

import numpy as np
import pandas as pd

from ..config import EXPLAIN_LIST
from ..data.class_names import class_namer
from ..exceptions import KelvraError
from ..explainer import ALE, LIME, PDP, PFI, SHAP
from ..explainer._grid import sample_positions
from ..explainer._lime_scale import ScaledNumbers
from ..explainer.shapley import ShapValues, class_text, kept_rows
from ..utils import TestDataResult, TestResult, parameter_check, render_validation, safe_execute
from ..utils.results import add_notes, joined_notes
from ..utils.kernel_capture import Muted
from ..utils.original_units import (category_labels, curve_table, grid_table, original_values, row_values,
                                    unit_slopes)
from ..utils.row_sources import TableRows, note_rows, reads_described_rows
from ..utils.validation import FIGSIZE, PAIR, Count, NonEmptyList, RowId, refuses_unread, unread_checks
from .loaded_rows import filled_sample_note, loaded_numbers, missing_stand_in, row_cells_as_loaded

# Defaults the views fill when the dispatcher passes None on.
_PDP_GRID_ONE, _PDP_GRID_PAIR, _PDP_SAMPLE = 100, 10, 2000
_ICE_GRID, _ICE_SAMPLE = 100, 2000
_HSTATS_GRID, _HSTATS_SAMPLE = 10, 2000
_ALE_GRID_ONE, _ALE_GRID_PAIR, _ALE_SAMPLE = 100, 10, 2000
_SHAP_SAMPLE = 500

# Samples of the table's rows put on the model scale that a service keeps, and the most memory each may take.
_HELD_SAMPLES, _HELD_SAMPLE_BYTES = 3, 32 * 2 ** 20

# Ceilings of the counts, from measured cost: H-statistics grow with the
# square of the grid (0.5 s at 10, 21 s at 100 on 2000 rows), a pair's grid
# too; PFI holds every repeat of every feature in memory.
GRID_CEILING, PAIR_GRID_CEILING, HSTATS_GRID_CEILING = 1000, 100, 50
REPEATS_CEILING = 100
SAMPLE_CEILING = 1_000_000

# The options each key reads; another option given to it is refused by name.
_EFFECT_OPTIONS = ("uni_feature", "bi_features", "sample_size", "grid_size", "response_method", "use_test",
                   "original_scale", "sliced_line", "figsize")
_SHAP_OPTIONS = ("sample_size", "use_test", "figsize")
_READS = {
    "pfi": ("n_repeats", "use_test", "figsize"),
    "pdp": _EFFECT_OPTIONS,
    "ale": _EFFECT_OPTIONS,
    "ice": ("uni_feature", "bi_features", "sample_size", "grid_size", "response_method", "use_test",
            "original_scale", "figsize"),
    "hstats": ("sample_size", "grid_size", "response_method", "use_test", "figsize"),
    "shap_fi": _SHAP_OPTIONS,
    "shap_summary": _SHAP_OPTIONS,
    "shap_scatter": ("uni_feature", "sample_size", "use_test", "original_scale", "figsize"),
    "shap_waterfall": ("sample_id", "sample_size", "use_test", "original_scale", "figsize"),
    "lime": ("sample_id", "centered", "use_test", "original_scale", "figsize"),
}


class ExplainAPI:
    """Post-hoc explanations of one fitted model pipeline.

    Parameters
    ----------
    pipeline : ModelPipeline
        The fitted model and its data.
    """

    def __init__(self, pipeline=None):
        self.pipeline = pipeline
        self.dataset = pipeline.dataset
        self.estimator = pipeline.estimator
        self.feature_names = pipeline.get_feature_names()
        self.feature_types = pipeline.get_feature_types()
        self.target_name = pipeline.get_target_name()
        self.transform_original = pipeline.transform_original
        self.random_state = pipeline.dataset.random_state
        # What building an explainer prints or displays (progress bars, warnings) is not shown.
        self.mute_out = Muted()

    @safe_execute
    @refuses_unread(_READS)
    def model_explain(self, show=None, uni_feature=None, bi_features=None, sample_id=0, sample_size=None,
                      n_repeats=1, grid_size=None, response_method="auto", sliced_line=False, centered=True,
                      use_test=False, original_scale=False, figsize=(8, 6)):
        """Explain the model in one view and return its ``TestResult``.

        show : "pfi"
            Permutation feature importance (``n_repeats`` shuffles per feature,
            1 to 100).
        show : "pdp", "ale"
            Partial dependence or accumulated local effects of ``uni_feature``,
            or of the pair ``bi_features`` (a heat map, or sliced lines with
            ``sliced_line``); ``grid_size`` None is 100 for one feature and 10
            for a pair (at most 1000, 100 for a pair), ``sample_size`` None is
            2000.
        show : "ice"
            Individual conditional expectation curves of ``uni_feature`` (the
            first of ``bi_features`` when given); the plot draws at most
            ``sample_size`` (None: 2000) curves.
        show : "hstats"
            Pairwise H-statistics of the most important features (``grid_size``
            None: 10, at most 50: the cost grows with its square).
        show : "shap_fi", "shap_summary", "shap_scatter", "shap_waterfall"
            SHAP importance, beeswarm, dependence of ``uni_feature``, and the
            decomposition of row ``sample_id``; on at most ``sample_size``
            (None: 500) rows.
        show : "lime"
            LIME weights and effects of row ``sample_id`` (``centered``); with
            ``original_scale`` a numerical feature's weight is per unit of the
            data, as its value beside it (a category's weight stays that of
            the category).

        ``use_test`` explains on the test rows instead of the training rows;
        ``response_method`` chooses a classifier's explained output ("auto",
        "predict_proba" or "decision_function") in "pdp", "ice", "hstats"
        and "ale"; the SHAP views explain the scale their values add up on
        (a tree classifier's probability, a boosted one's log-odds), which
        their message and axis name; ``original_scale`` gives the
        feature values of the tables and figures in the data's own units
        (categories by their labels; figures name categories on either scale).
        ``sample_size`` is 1 to 1,000,000 (more than the rows takes them all);
        ``sample_id`` is a row position of the explained side.
        An option the key does not read is refused, naming it and the key's options.
        ``figsize`` is (width, height) in inches, 1 to 5,000 pixels a side at the
        figure's dpi (0.01 to 50 inches at 100 dpi).
        """
        # Names the explainers know: the model's, fixed when it was trained
        # (the dataset's may have moved on through a later feature selection).
        names = self.feature_names
        row_id = RowId(lambda: self._row_count(use_test))
        argument_valid_dict = {key: [] for key in EXPLAIN_LIST}
        argument_valid_dict.update({
            "general": [
                [sample_size, "sample_size", Count(SAMPLE_CEILING), False],
                [n_repeats, "n_repeats", Count(REPEATS_CEILING), True],
                [centered, "centered", bool, False],
                [use_test, "use_test", bool, False],
                [original_scale, "original_scale", bool, False],
                [sliced_line, "sliced_line", bool, False],
                [figsize, "figsize", FIGSIZE, False],
                [response_method, "response_method", ["auto", "predict_proba", "decision_function"], True],
                # Any key splits a pair given to it, even one that never reads it.
                [bi_features, "bi_features", NonEmptyList(names, 2, what=PAIR), False],
                # ... and checks a row given to it, as the local views would.
                [sample_id, "sample_id", row_id, False],
                # ... and a feature, as the views reading one would (a name, or names for "shap_scatter").
                *unread_checks(show, ("pdp", "ale", "ice", "shap_scatter"),
                               [[uni_feature], ["uni_feature"], [names, list], False, names]),
            ],
            "pdp": [[[uni_feature, bi_features], ["uni_feature", "bi_features"],
                     [names, NonEmptyList(names, 2, what=PAIR)], True]],
            "ale": [[[uni_feature, bi_features], ["uni_feature", "bi_features"],
                     [names, NonEmptyList(names, 2, what=PAIR)], True]],
            # ICE reads the first of bi_features when given.
            "ice": [[[uni_feature, bi_features], ["uni_feature", "bi_features"],
                     [names, NonEmptyList(names, 2, what=PAIR)], True]],
            "shap_scatter": [[[uni_feature], ["uni_feature"], [names, list], True, names]],
            # Indexing from the end would explain another row than the one asked for.
            "shap_waterfall": [[sample_id, "sample_id", row_id, True]],
            "lime": [[sample_id, "sample_id", row_id, True]],
        })
        parameter_check(show, "show", EXPLAIN_LIST, True)
        if show == "hstats":
            grid_ceiling = HSTATS_GRID_CEILING
        elif show in ("pdp", "ale") and bi_features is not None:
            grid_ceiling = PAIR_GRID_CEILING
        else:
            grid_ceiling = GRID_CEILING
        argument_valid_dict["general"].append([grid_size, "grid_size", Count(grid_ceiling), False])
        render_validation(argument_valid_dict["general"])
        render_validation(argument_valid_dict[show])

        if bi_features is None:
            feature_0, feature_1 = uni_feature, None
        else:
            feature_0, feature_1 = bi_features[0], bi_features[1]

        result = None
        if show == "pfi":
            result = self.pfi(n_repeats=n_repeats, use_test=use_test, figsize=figsize)
        elif show == "pdp":
            result = self.pdp(feature_0, feature_1, sample_size=sample_size, grid_size=grid_size,
                              response_method=response_method, use_test=use_test, original_scale=original_scale,
                              sliced_line=sliced_line, figsize=figsize)
        elif show == "ice":
            result = self.ice(feature_0, sample_size=sample_size, grid_size=grid_size, use_test=use_test,
                              response_method=response_method, original_scale=original_scale, figsize=figsize)
        elif show == "hstats":
            result = self.hstats(sample_size=sample_size, grid_size=grid_size, response_method=response_method,
                                 use_test=use_test, figsize=figsize)
        elif show == "ale":
            result = self.ale(feature_0, feature_1, grid_size=grid_size, sample_size=sample_size,
                              response_method=response_method, use_test=use_test, original_scale=original_scale,
                              sliced_line=sliced_line, figsize=figsize)
        elif show == "shap_fi":
            result = self.shap_fi(sample_size=sample_size, use_test=use_test, figsize=figsize)
        elif show == "shap_summary":
            result = self.shap_summary(sample_size=sample_size, use_test=use_test, figsize=figsize)
        elif show == "shap_scatter":
            result = self.shap_scatter(feature=uni_feature, sample_size=sample_size, original_scale=original_scale,
                                       use_test=use_test, figsize=figsize)
        elif show == "shap_waterfall":
            result = self.shap_waterfall(sample_id=sample_id, sample_size=sample_size, use_test=use_test,
                                         figsize=figsize, original_scale=original_scale)
        elif show == "lime":
            result = self.lime(sample_id=sample_id, centered=centered, original_scale=original_scale,
                               use_test=use_test, figsize=figsize)
        return result

    def _get_data(self, use_test=False):
        """(X, y, sample_weight) of the test rows when ``use_test`` is true, else of the training rows."""
        if use_test:
            X, y, sample_weight = self.pipeline.get_data(test=True)
        else:
            X, y, sample_weight = self.pipeline.get_data(train=True)
        return X, y, sample_weight

    def _sampled_rows(self, use_test, explainer):
        """X to fit an explainer that keeps at most its ``sample_size`` rows of the side (drawn as
        ``sample_rows`` draws them): the side's model-scale rows when they are held, or when every row is
        kept; else, for a model given the table's rows by their description, only the drawn rows put on the
        model scale, noted as those rows of the table, so that no model-scale copy of the whole side is built
        for a sample."""
        if isinstance(explainer, PDP):
            # The rows drawn are shared between the views: their trace through a registered pipeline too.
            explainer._held_traces = self.__dict__.setdefault("_traces", {})
        if not reads_described_rows(self.estimator):
            return self._get_data(use_test=use_test)[0]
        side = "test" if use_test else "train"
        positions = self.pipeline.get_row_positions(**{side: True})
        drawn = sample_positions(len(positions), explainer.sample_size)
        if drawn is None or self.dataset.held_model_part(side, self.feature_names) is not None:
            return self._get_data(use_test=use_test)[0]
        return self._table_rows(positions[drawn])

    def _table_rows(self, rows):
        """The table's rows at ``rows`` (positions into it) on the model scale, read-only and noted as those
        rows, so that a registered model builds their frame by position.

        The last few such samples are kept (no one can write them): the views of one side draw the same
        rows (each dependence view 2,000 of them) and put them on the model scale once."""
        held = getattr(self, "_held_samples", None)
        if held is None:
            held = self._held_samples = []
        for k, (kept, sample) in enumerate(held):
            if np.array_equal(kept, rows):
                held.insert(0, held.pop(k))
                return sample
        sample = self.dataset.model_rows(rows, self.feature_names)
        sample.flags.writeable = False
        sample = note_rows(sample, TableRows(rows, sample.shape[1]), np.arange(len(rows)))
        if sample.nbytes <= _HELD_SAMPLE_BYTES:
            held.insert(0, (np.array(rows, dtype=np.int64), sample))
            del held[_HELD_SAMPLES:]
        return sample

    def _side_only(self, use_test):
        """The positions of the side's rows when only some of them need be put on the model scale: for a
        model given the table's rows by their description, the side's model-scale rows not held; else None
        (the side's rows are read whole)."""
        if not reads_described_rows(self.estimator):
            return None
        side = "test" if use_test else "train"
        if self.dataset.held_model_part(side, self.feature_names) is not None:
            return None
        return self.pipeline.get_row_positions(**{side: True})

    def _scaler(self, original_scale):
        return self.transform_original if original_scale else None

    def _grid_scaler(self, original_scale):
        """The scaler of grid values: a number that is a value of the column on the model scale reads as that
        value as loaded, the value a registered model is given there; for a model reading the rows as loaded,
        the fill of missing numbers that no number of the column scales to reads as the missing value the model
        is given there (a grid or an edge taken from the sample's cells may hold it)."""
        scaler = self._scaler(original_scale)
        if scaler is None:
            return None
        missing_fill = getattr(self.estimator, "original_frame", None) is not None

        def grid_values(feature, values):
            mapped, kind = scaler(feature, values)
            if kind != "numerical":
                return mapped, kind
            return loaded_numbers(self.dataset, feature, values, mapped, missing_fill=missing_fill), kind
        return grid_values

    def _missing_stand_ins(self, features):
        """Feature position -> the model-scale value standing only for the feature's missing cells, for a model
        that reads the rows as loaded: a curve's grid leaves it out, since the model is given a missing value
        there, not the number the grid would show."""
        if getattr(self.estimator, "original_frame", None) is None:
            return {}
        left_out = {}
        for feature in features:
            if feature is None or feature not in self.feature_names:
                continue
            position = self.feature_names.index(feature)
            if self.feature_types[position] != "categorical":
                value = missing_stand_in(self.dataset, feature)
                if value is not None:
                    left_out[position] = value
        return left_out

    def _figure_scaler(self, original_scale):
        """The figures' scaler: on the model's scale categorical axes are still labelled by category."""
        if original_scale or self.transform_original is None:
            return self._scaler(original_scale)
        return category_labels(self.transform_original)

    # ------------------------------------------------------------ dependence
    def pdp(self, feature0, feature1, sample_size, grid_size, response_method, use_test, original_scale,
            sliced_line, figsize):
        if grid_size is None:
            grid_size = _PDP_GRID_ONE if feature1 is None else _PDP_GRID_PAIR
        if sample_size is None:
            sample_size = _PDP_SAMPLE
        scaler = self._grid_scaler(original_scale)
        pdp = PDP(self.estimator, grid=grid_size, sample_size=sample_size, response_method=response_method,
                  feature_names=self.feature_names, feature_types=self.feature_types)
        pdp.fit(self._sampled_rows(use_test, pdp))
        pdp.grid_left_out = self._missing_stand_ins([feature0, feature1])
        explain_result = pdp.explain(feature0, feature1)
        response = self._response_label(response_method)
        if response is not None:
            explain_result.value["response_label"] = f"Average {response}"
        fig = pdp.plot_pdp(explain_result, sliced_line=sliced_line, scaler=self._figure_scaler(original_scale), figsize=figsize)
        value = explain_result.value
        if feature1 is None:
            out = curve_table(feature0, value["grid_values"][0], value["outputs"]["average"], scaler)
        else:
            out = grid_table(feature0, feature1, value["grid_values"][0], value["grid_values"][1],
                              value["outputs"]["average"][0], scaler)
        return TestResult(figure=fig, data=out)

    def ice(self, feature, sample_size, grid_size, use_test, response_method, original_scale, figsize):
        if grid_size is None:
            grid_size = _ICE_GRID
        if sample_size is None:
            sample_size = _ICE_SAMPLE
        scaler = self._grid_scaler(original_scale)
        # The curves are those of the explainer's own sample; sample_size bounds the curves drawn.
        pdp = PDP(self.estimator, grid=grid_size, response_method=response_method, kind="individual",
                  feature_names=self.feature_names, feature_types=self.feature_types)
        pdp.fit(self._sampled_rows(use_test, pdp))
        pdp.grid_left_out = self._missing_stand_ins([feature])
        explain_result = pdp.explain(feature, None)
        response = self._response_label(response_method)
        if response is not None:
            # A classifier's curves are of the score it was asked for, not of its predicted labels.
            explain_result.value["response_label"] = response[0].upper() + response[1:]
        curves = explain_result.value["outputs"]["individual"][0]
        n_samples = np.shape(curves)[0]
        fig = pdp.plot_ice(explain_result, sample_size, scaler=self._figure_scaler(original_scale), figsize=figsize)
        columns = ["values-" + str(k) for k in range(n_samples)]
        grid = original_values(scaler, feature, explain_result.value["grid_values"][0])
        out = pd.concat([pd.DataFrame({feature: grid}),
                         pd.DataFrame(curves, index=columns).T], axis=1)
        return TestResult(figure=fig, data=out)

    def hstats(self, sample_size, grid_size, response_method, use_test, figsize):
        if grid_size is None:
            grid_size = _HSTATS_GRID
        if sample_size is None:
            sample_size = _HSTATS_SAMPLE
        if len(self.feature_names) < 2:
            # Nothing to compute: say why the table is empty rather than draw an empty figure.
            return TestResult(data=pd.DataFrame(columns=["Feature 1", "Feature 2", "Importance"]),
                              msg="H-statistics measure how pairs of features interact; this model reads one "
                                  "feature, so there is no pair and the table is empty.", msg_type="info")
        pdp = PDP(self.estimator, grid=grid_size, sample_size=sample_size, response_method=response_method,
                  feature_names=self.feature_names, feature_types=self.feature_types)
        pdp.fit(self._sampled_rows(use_test, pdp))
        explain_result = pdp.calculate_hstatistics()
        fig = pdp.plot_hstats_fi(explain_result, figsize=figsize)
        pairs = explain_result.value["feature_names"]
        out = pd.DataFrame({"Feature 1": [pair[0] for pair in pairs],
                            "Feature 2": [pair[1] for pair in pairs],
                            "Importance": explain_result.value["importance"]})
        return TestResult(figure=fig, data=out)

    def ale(self, feature0, feature1, sample_size, grid_size, use_test, response_method, original_scale,
            sliced_line, figsize):
        if grid_size is None:
            grid_size = _ALE_GRID_ONE if feature1 is None else _ALE_GRID_PAIR
        if sample_size is None:
            sample_size = _ALE_SAMPLE
        if feature1 is None and grid_size == 1 and \
                self.feature_types[list(self.feature_names).index(feature0)] != "categorical":
            # One interval has no neighbour to take a difference with.
            raise KelvraError("grid_size should be at least 2 for the ALE of a numerical feature.")
        # The edges are values of the column: printed as loaded, as the partial dependence's grid is.
        scaler = self._grid_scaler(original_scale)
        ale = ALE(self.estimator, grid=grid_size, sample_size=sample_size, response_method=response_method,
                  feature_names=self.feature_names, feature_types=self.feature_types)
        ale.fit(self._sampled_rows(use_test, ale))
        # An edge at the fill of missing numbers would score the model on a missing value, no place on the axis.
        ale.grid_left_out = self._missing_stand_ins([feature0, feature1])
        explain_result = ale.explain(feature0, feature1)
        fig = ale.plot_ale(explain_result, sliced_line=sliced_line, scaler=self._figure_scaler(original_scale), figsize=figsize)
        value = explain_result.value
        if feature1 is None:
            out = curve_table(feature0, value["grid_values"][0], value["outputs"], scaler)
        else:
            # In the data's units the edges are printed as the column holds them: a value of the column rounded
            # on the model scale would map back to a number no row holds.
            edges = value["grid_values"] if scaler is None else value.get("edges", value["grid_values"])
            out = grid_table(feature0, feature1, edges[0], edges[1], value["outputs"], scaler)
        return TestResult(figure=fig, data=out)

    # ------------------------------------------------------------ importance
    def _row_count(self, use_test):
        """The count of the side's rows: none of them is put on the model scale to be counted."""
        positions = getattr(self.pipeline, "get_row_positions", None)
        if positions is None:
            return len(self._get_data(use_test=use_test)[0])
        return len(positions(**({"test": True} if use_test else {"train": True})))

    def _permuted_rows(self, use_test):
        """(X, y) that PFI shuffles: a model given the table's own rows is given them by position."""
        table_rows = getattr(self.estimator, "table_rows", None)
        if reads_described_rows(self.estimator) and table_rows is not None:
            part = {"test": True} if use_test else {"train": True}
            return (table_rows(self.pipeline.get_row_positions(**part)),
                    self.dataset.model_targets("test" if use_test else "train")[0])
        return self._get_data(use_test=use_test)[:2]

    def pfi(self, n_repeats, use_test, figsize):
        X, y = self._permuted_rows(use_test)
        held = np.unique(np.ravel(y))
        if getattr(self.dataset, "task_type", None) == "classification" and len(held) == 1:
            # The importances are drops in AUC, undefined on one class: each would be NaN, drawn as a bar of 0.
            named = class_namer(self.dataset)
            label = named(held[0]) if named is not None and float(held[0]) in (0.0, 1.0) else f"{held[0]:g}"
            raise KelvraError(f"The {'test' if use_test else 'training'} rows in use hold a single class "
                              f"({label}): permutation importance scores AUC, which needs both classes.")
        fi_obj = PFI(self.estimator, feature_names=self.feature_names, n_repeats=n_repeats)
        fi_obj.fit(X, y)
        explain_result = fi_obj.pfi()
        fig = fi_obj.plot_fi(explain_result, figsize=figsize)
        out = pd.concat([pd.Series(explain_result.value["feature_names"], name="Feature Name"),
                         pd.Series(explain_result.value["importance"], name="Importance")], axis=1)
        return TestResult(figure=fig, data=out)

    # ------------------------------------------------------------------ SHAP
    def _shap(self, use_test, sample_size):
        """Build and fit the SHAP explainer unless the held one has the same parameters."""
        if sample_size is None:
            sample_size = _SHAP_SAMPLE
        params = {"use_test": use_test, "sample_size": sample_size}
        if hasattr(self, "shap_obj") and not (hasattr(self, "shap_params") and self.shap_params != params):
            return
        with self.mute_out:
            shap_obj = SHAP(estimator=self.estimator, feature_names=self.feature_names, sample_size=sample_size)
            shap_obj.class_label = self._explained_class()
            positions = self._side_only(use_test)
            kept = None if positions is None else kept_rows(len(positions), sample_size)
            if kept is None:
                shap_obj.fit(self._get_data(use_test=use_test)[0])
            else:
                # Only the kept rows are put on the model scale; the first two rows counted as fit counts them.
                first = TableRows(positions[:2], len(self.feature_names))
                shap_obj.fit_kept(self._table_rows(positions[kept]), first)
        self.shap_obj = shap_obj
        self.shap_params = params

    def _global_shap(self, use_test, sample_size, feature):
        self._shap(use_test=use_test, sample_size=sample_size)
        if self.shap_obj.shap_val is None:
            return self.shap_obj.global_explain_data(feature)
        return self.shap_obj.get_explain_data(feature)

    def _response_label(self, response_method):
        """What a classifier's partial dependence averages, naming class 1 with its label; None for a regressor."""
        named = class_namer(self.dataset)
        if named is None:
            return None
        proba = response_method in (None, "auto", "predict_proba") and hasattr(self.estimator, "predict_proba")
        return f"{'probability' if proba else 'decision function'} of class {named(1)}"

    def _explained_class(self):
        """The class a classifier's values explain (class 1 of the model) as the target holds it; None when the
        data hold no class labels."""
        classes = getattr(getattr(self.dataset, "yt", None), "classes_", None)
        if getattr(self.dataset, "task_type", None) != "classification" or classes is None or len(classes) < 2:
            return None
        return classes[-1]

    @staticmethod
    def _shap_result(explain_result, fig, out):
        """The view's result, its message naming how the SHAP values were computed."""
        message = explain_result.value.get("message")
        return TestResult(figure=fig, data=out, msg=message, msg_type="info" if message else None)

    def _given_missing(self, rows):
        """Which cells of model-scale ``rows`` a model that reads the rows as loaded is given as missing values
        (a missing number holds the column's fill on the model scale); None for a model that reads the model
        scale itself."""
        loaded = getattr(self.estimator, "original_frame", None)
        if loaded is None:
            return None
        frame = loaded(rows)
        # A missing category is a category code of its own, which the labels already show.
        codecs = self.dataset.xt.codecs
        return np.column_stack([frame[name].isna().to_numpy() & (codecs[name].kind == "numerical")
                                for name in self.feature_names])

    def _missing_shown(self, feature, codes, shown, scaler):
        """Category labels with a missing value where the code is the category of missing cells: the model is
        given a missing value there, not the text 'nan'."""
        if scaler is None or shown.dtype != object:
            return shown
        try:
            labels = self.dataset.xt.categories(feature)
        except Exception:  # a feature the data does not encode as categories
            return shown
        if labels is None:
            return shown
        missing = np.flatnonzero(pd.isna(pd.Series(list(labels), dtype=object)).to_numpy())
        if not missing.size:
            return shown
        shown = shown.copy()
        shown[np.isin(np.asarray(codes, dtype=float), missing)] = np.nan
        return shown

    def _row_shown(self, names, values, scaler, sample_id=None, use_test=False):
        """One row's model-scale ``values`` as a local view's table shows them: in the data's units with a
        ``scaler``, the category of missing cells as a missing value; given the row (``sample_id`` of the
        side), each number its cell holds as that number is loaded."""
        shown = row_values(names, values, scaler)
        if scaler is None:
            return shown
        shown = pd.Series([self._missing_shown(name, np.array([code]), np.array([label], dtype=object), scaler)[0]
                           for name, code, label in zip(names, np.ravel(values), shown)], dtype=object)
        return shown if sample_id is None else self._loaded_cells(names, shown, sample_id, use_test)

    def _loaded_cells(self, names, shown, sample_id, use_test):
        """``shown``, one row's values in the data's units, with each number read from the row's own cell as
        loaded (``row_cells_as_loaded``)."""
        return row_cells_as_loaded(self.pipeline, names, shown, sample_id, use_test)

    def shap_fi(self, use_test, sample_size, figsize):
        explain_result = self._global_shap(use_test=use_test, sample_size=sample_size, feature=None)
        fig = self.shap_obj.plot_shap(explain_result, plot_type="bar", figsize=figsize)
        value = explain_result.value
        out = pd.concat([pd.Series(value["feature_names"], name="Feature Name"),
                         pd.Series(np.abs(value["shap_values"].values).mean(axis=0), name="Importance")], axis=1)
        return self._shap_result(explain_result, fig, out)

    def shap_summary(self, use_test, sample_size, figsize):
        explain_result = self._global_shap(use_test=use_test, sample_size=sample_size, feature=None)
        fig = self.shap_obj.plot_shap(explain_result, plot_type="beeswarm", figsize=figsize)
        out = pd.DataFrame(explain_result.value["shap_values"].values, columns=list(self.feature_names))
        return self._shap_result(explain_result, fig, out)

    def shap_scatter(self, use_test, feature, sample_size, original_scale, figsize):
        explain_result = self._global_shap(use_test=use_test, sample_size=sample_size, feature=feature)
        scaler = self._scaler(original_scale)
        fidx = self.feature_names.index(feature)
        shap_values = explain_result.value["shap_values"]
        given = self._given_missing(shap_values.data) if scaler is not None else None
        drawn = explain_result
        if given is not None and given[:, fidx].any():
            # The model was given no value there: a point at the column's fill would show a value no such row holds.
            drawn = _missing_not_drawn(explain_result, fidx, given[:, fidx])
        fig = self.shap_obj.plot_shap(drawn, plot_type="scatter", scaler=self._figure_scaler(original_scale),
                                      figsize=figsize)
        codes = shap_values.data[:, fidx]
        # The kept rows' numbers are values of the column: printed as loaded, as a grid value is.
        shown = self._missing_shown(feature, codes, original_values(self._grid_scaler(original_scale), feature,
                                                                    codes), scaler)
        if given is not None and given[:, fidx].any():
            shown = np.asarray(shown, dtype=object if shown.dtype == object else float).copy()
            shown[given[:, fidx]] = np.nan
        out = pd.DataFrame({"data": shown, "value": np.asarray(shap_values.values[:, fidx], dtype=float)})
        return self._shap_result(explain_result, fig, out)

    def _kept_place(self, sample_id, use_test):
        """The place of the side's row ``sample_id`` among the rows the SHAP explainer keeps (None: not kept)."""
        n_rows = self._row_count(use_test)
        row = int(np.arange(n_rows)[sample_id])
        kept = kept_rows(n_rows, self.shap_params["sample_size"])
        if kept is None:
            return row
        place = int(np.searchsorted(kept, row))
        return place if place < len(kept) and kept[place] == row else None

    def _side_row(self, sample_id, use_test):
        """Row ``sample_id`` of the side on the model scale, as a matrix of one row."""
        positions = self._side_only(use_test)
        if positions is None:
            X = self._get_data(use_test=use_test)[0]
            row = int(np.arange(len(X))[sample_id])
            return X[row:row + 1]
        return self._table_rows(positions[[sample_id]])

    def shap_waterfall(self, sample_id, sample_size, use_test, figsize, original_scale=False):
        self._shap(use_test=use_test, sample_size=sample_size)
        X = self._side_row(sample_id, use_test)
        explain_result = self.shap_obj.local_explain_data(X[0], kept=self._kept_place(sample_id, use_test))
        scaler = self._scaler(original_scale)
        if scaler is not None:
            given = self._given_missing(X)
            if given is not None and given.any():
                explain_result = _given_missing_shown(explain_result, given[0])
        fig = self.shap_obj.plot_shap(explain_result, plot_type="waterfall", scaler=self._figure_scaler(original_scale), figsize=figsize)
        value = explain_result.value
        shown = self._row_shown(value["feature_names"], value["feature_values"], scaler, sample_id, use_test)
        out = pd.concat([pd.Series(value["feature_names"], name="Feature Name"), shown.rename("Feature Value"),
                         pd.Series(value["shap_values"].values, name="Effect")], axis=1)
        result = self._shap_result(explain_result, fig, out)
        add_notes(result, self._filled_note(sample_id, use_test, scaler))
        return result

    def _filled_note(self, sample_id, use_test, scaler):
        """On the data's units, which numbers the explained row lacks in the loaded table and the value a model
        reading the model's scale is given instead, shown as the row's (``filled_sample_note``); None when it
        lacks none, or for a model given the rows as loaded, which is given a missing value and shown one."""
        if scaler is None or getattr(self.estimator, "original_frame", None) is not None:
            return None
        return filled_sample_note(self.pipeline, sample_id, use_test, lambda: self._side_row(sample_id, use_test)[0])

    # ------------------------------------------------------------------ LIME
    def _lime(self, use_test):
        """Build and fit the LIME explainer unless the held one was fitted on the same side."""
        params = {"use_test": use_test}
        if hasattr(self, "lime_obj") and not (hasattr(self, "lime_params") and self.lime_params != params):
            return
        lime_obj = LIME(estimator=self.estimator, feature_names=self.feature_names,
                        feature_types=self.feature_types)
        by_columns = self._lime_from_columns(lime_obj, use_test)
        if not by_columns:
            X, y, sample_weight = self._get_data(use_test=use_test)
            lime_obj.fit(X, y)
        self._lime_by_columns = by_columns
        self.lime_obj = lime_obj
        self.lime_params = params

    def _lime_from_columns(self, lime_obj, use_test):
        """Fit ``lime_obj`` on the side's rows a column at a time, for a model given the table's rows by their
        description, when the side's model-scale rows are not held (the explainer keeps only their statistics:
        no matrix of every row is built for it); False when it is not so fitted."""
        side = "test" if use_test else "train"
        if not reads_described_rows(self.estimator) or self.dataset.held_model_part(side, self.feature_names) \
                is not None:
            return False
        positions = self.pipeline.get_row_positions(**{side: True})
        names = list(self.feature_names)
        categorical = {j for j, kind in enumerate(self.feature_types) if kind == "categorical"}

        def read(j):
            # A number column is put on the model scale as it is summed; a category's codes are counted.
            scaling = self.dataset.number_scaling(names[j])
            if scaling is None or j in categorical:
                return self.dataset.model_column(names[j], positions)
            raw, fill, low, scale = scaling
            return ScaledNumbers(raw, positions, fill, low, scale)

        # The statistics depend on the side's rows alone, not on the model: kept with the data's state, so that
        # the explainer of another model of these rows, or of this side again, is fitted without reading them.
        key = ("lime columns", side, tuple(names), tuple(sorted(categorical)))
        return lime_obj.fit_from_columns(read, (len(positions), len(names)), self.dataset.model_targets(side)[0],
                                         TableRows(positions, len(names)),
                                         kept=lambda build: self.dataset.derived_arrays(key, build)) is not None

    def _lime_row(self, sample_id, use_test):
        """(the side's model-scale row ``sample_id`` to explain, its place among the rows LIME was fitted on when
        it was fitted by their columns, else None)."""
        if not getattr(self, "_lime_by_columns", False):
            return self._get_data(use_test=use_test)[0][sample_id], None
        positions = self.pipeline.get_row_positions(**{"test" if use_test else "train": True})
        row = self.dataset.model_rows(positions[[sample_id]], self.feature_names)[0]
        return row, int(np.arange(len(positions))[sample_id])

    def _lime_scale(self, value):
        """What LIME's weights are on, in words: a classifier's class-1 probability, naming the class."""
        if value.get("output") != "probability":
            return "the prediction"
        label = self._explained_class()
        return "the class-1 probability" if label is None else f"the probability of class {class_text(label)}"

    def _given_as_missing(self, names, values, sample_id, use_test):
        """The explained row's model-scale ``values`` (in the order of ``names``), missing where a model that reads
        the rows as loaded is given a missing value: its cell holds the column's fill on the model scale, which
        is not what the model reads there."""
        if getattr(self.estimator, "original_frame", None) is None:
            return values
        missing = self._given_missing(self._side_row(sample_id, use_test))
        if missing is None or not missing.any():
            return values
        flags = dict(zip(self.feature_names, missing[0]))
        return np.where([flags[name] for name in names], np.nan, np.asarray(values, dtype=float))

    def lime(self, sample_id, centered, use_test, original_scale, figsize):
        self._lime(use_test=use_test)
        row, place = self._lime_row(sample_id, use_test)
        explain_result = self.lime_obj.local_explain_data(row, centered=centered, **(
            {} if place is None else {"row": place}))
        value = explain_result.value
        model_scale = value["value"]
        if original_scale:
            given = self._given_as_missing(value["feature_names"], model_scale, sample_id, use_test)
            # Labels as the figure writes them: categories by name, numbers to four significant digits.
            shown = np.array([item if isinstance(item, str) else f"{item:.4g}" for item in
                              row_values(value["feature_names"], given, self.transform_original)],
                             dtype=object)
        else:
            given = model_scale
            shown = np.round(np.asarray(model_scale).astype(float), 4)
        value["value"] = shown
        scale = value["scale"] = self._lime_scale(value)
        weight = np.asarray(value["weight_0"], dtype=float) + np.asarray(value["weight_1"], dtype=float)
        if original_scale and self.transform_original is not None:
            # Per unit of the data, as the values beside it: the effect (weight times the
            # deviation from the mean) is the same on either scale.
            slopes = unit_slopes(self.transform_original, value["feature_names"], model_scale)
            weight = weight / slopes
            if np.any(slopes != 1):
                # The figure keeps the weights per model unit, which compare across features (per unit of the
                # data a feature in thousands would draw no stem, one in thousandths would flatten the bars):
                # said under its axis, since the values beside the stems are in the data's units.
                value["weight_unit"] = "a number's weight per model unit: per its whole range in the data"
        fig = self.lime_obj.plot_lime(explain_result, figsize=figsize)
        table_values = self._row_shown(value["feature_names"], given, self._scaler(original_scale), sample_id,
                                       use_test)
        out = pd.concat([pd.Series(value["feature_names"], name="Feature Name"),
                         table_values.rename("Feature Value"),
                         pd.Series(value["effect"], name="Effect"),
                         pd.Series(weight, name="Weight")],
                         axis=1)
        filled = self._filled_note(sample_id, use_test, self._scaler(original_scale))
        constant = value.get("constant")
        if constant is not None:
            # Bars of nothing, drawn without a word, would read as a figure that failed.
            filled = joined_notes(f"{scale[:1].upper()}{scale[1:]} is {constant:.6g} on every sample LIME drew around "
                                  "the row: the model has no local slope there, so every weight and effect is 0.",
                                  filled)
        if value.get("output") != "probability":
            return TestResult(figure=fig, data=out, msg=filled, msg_type="info" if filled else None)
        # A classifier's weights are not on the log-odds scale its SHAP values take: said.
        effect = "deviation from its mean" if centered else "value"
        message = (f"LIME explains {scale}: a weight is its local slope per unit of the feature, an effect the "
                   f"weight times the feature's {effect}.")
        result = TestResult(figure=fig, data=out, msg=message, msg_type="info")
        add_notes(result, filled)
        return result


def _missing_not_drawn(explain_result, position, missing):
    """A global SHAP record whose feature at ``position`` has no value in the ``missing`` rows, which its
    dependence plot then leaves out and counts under its axis."""
    value = dict(explain_result.value)
    effects = value["shap_values"]
    data = np.array(effects.data, dtype=float)
    data[missing, position] = np.nan
    value["shap_values"] = ShapValues(effects.values, data, effects.base_values, effects.feature_names)
    count = int(np.sum(missing))
    value["not_drawn"] = f"{count:,} of {len(data):,} rows without a value, not drawn"
    return TestDataResult(key=explain_result.key, value=value)


def _given_missing_shown(explain_result, missing):
    """A local SHAP record whose feature values are missing where the model was given a missing value."""
    value = dict(explain_result.value)
    shown = np.array(value["feature_values"], dtype=float)
    shown[missing] = np.nan
    value["feature_values"] = shown
    effects = value["shap_values"]
    value["shap_values"] = ShapValues(effects.values, shown, effects.base_values, effects.feature_names)
    return TestDataResult(key=explain_result.key, value=value)
