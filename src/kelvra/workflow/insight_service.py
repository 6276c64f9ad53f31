"""Interpretation service: what one interpretable model has learnt, shown through one dispatcher.

``InterpretAPI`` asks the pipeline's estimator for two interpreter objects
(``parse_model()``), one per data side, prepares each on its side's rows the
first time that side is asked for, and offers ``model_interpret(show=...)``,
which checks its arguments and calls the view named by ``show``. Every view
asks the interpreter of the current side (``unp``) for a result record, asks
it to draw the record, builds a table from the record's value and returns
``TestResult(figure=..., data=...)``. With ``original_scale`` the feature
values in the tables (effect grids, a sample's values) are in the data's
units, categories by their labels, as in the figures (a tree's node table
keeps the thresholds the tree holds, on the model's scale); coefficient rows name
the categories by label whatever the scale, and with ``original_scale`` the
numeric coefficients are per unit of the data.
"""

import numpy as np
import pandas as pd

from ..utils.kernel import display
from ..config import INTERPRET_LIST, INTERPRET_SUPPORT
from ..data.class_names import class_namer
from ..diagnoser._undefined_scores import noted_result
from ..exceptions import KelvraError
from ..models import KVCLASSIFIER, KVREGRESSOR, get_model_name
from ..utils import TestResult, parameter_check, render_validation, safe_execute
from ..utils.original_units import (bound_values, curve_table, filled_rows_note, grid_table,
                                    is_categorical, original_value, original_values, row_values)
from ..utils.validation import (FIGSIZE, PAIR, Count, NonEmptyList, RowId, check_row_id, choices_text,
                                refuses_unread, shown_value, unread_checks)
from .loaded_rows import filled_sample_note, row_cells_as_loaded

__all__ = ["InterpretAPI", "not_interpreted"]

# What the dispatcher passes by default; the views use it where None was let
# through by the argument checks (whose flags let None pass).
_DEFAULT_FIGSIZE = (8, 6)
_DEFAULT_TREE = {"tree_idx": 0, "root": 0, "depth": 3}

_MAIN_EFFECT_MODELS = ("ebm", "gaminet", "gam", "xgb1", "xgb2")
_PAIR_EFFECT_MODELS = ("ebm", "gaminet", "xgb2")

# A drawn tree holds up to 2**depth nodes; the page offers depths 1 to 5.
DEPTH_CEILING = 10


def _or_default(value, default):
    return default if value is None else value


def _per_data_unit(table, to_original, levels):
    """The coefficient table with its numeric coefficients per unit of the data.

    The model reads each numeric feature as ``(x - low) / width``; its
    coefficient per unit of x is the coefficient divided by the width, and the
    intercept takes ``-coefficient * low / width`` from each, so that the
    output stays the same for every row. The first row is the intercept, a row
    with a level an indicator, any other a numeric feature's (``levels``: the
    coefficient record's): a feature may be named like a group ("Numeric",
    "Intercept").
    """
    table = table.copy()
    coefs = table["Coefficient"].to_numpy(dtype=float).copy()
    scale = ["against the reference category"] * len(table)
    intercept_row, shift = None, 0.0
    for row, (name, level) in enumerate(zip(table["Feature Name"], levels)):
        if row == 0:
            intercept_row = row
            scale[row] = "every numeric feature at 0"
        elif level is None:
            low, high = np.asarray(to_original(name, np.array([0.0, 1.0]))[0], dtype=float)
            width = high - low
            coefs[row] = coefs[row] / width
            shift -= coefs[row] * low
            scale[row] = "per unit of the data"
    if intercept_row is not None:
        coefs[intercept_row] += shift
    table["Coefficient"] = coefs
    table["Scale"] = scale
    return table


def _profile_in_units(value, features, scaler):
    """A local-weight profile's record with its feature "values" in the data's units (categories by their
    labels), as its figure's axes show them; the record itself without a ``scaler``. The weights stay the
    network's, per model unit, as drawn."""
    if scaler is None:
        return value
    values = np.asarray(value["values"], dtype=float)
    columns = [original_values(scaler, feature, values.reshape(len(values), -1)[:, k])
               for k, feature in enumerate(features)]
    kind = object if any(column.dtype == object for column in columns) else float
    shown = np.column_stack([column.astype(kind) for column in columns]) if len(features) > 1 else columns[0]
    return {**value, "values": shown}


# The options each key reads (every key reads ``use_test``: the side it interprets); another option given
# to it is refused by name.
_READS = {
    "global_fi": ("use_test", "figsize"),
    "global_ei": ("use_test", "figsize"),
    "global_effect_plot": ("uni_feature", "bi_features", "sliced_line", "use_test", "original_scale", "figsize"),
    "local_fi": ("sample_id", "centered", "use_test", "original_scale", "figsize"),
    "local_ei": ("sample_id", "use_test", "original_scale", "figsize"),
    "llm_summary": ("use_test",),
    "llm_violin": ("use_test", "figsize"),
    "llm_pc": ("use_test", "figsize"),
    "tree_global": ("tree_idx", "root", "depth", "use_test", "original_scale", "figsize"),
    "tree_local": ("sample_id", "tree_idx", "use_test", "original_scale", "figsize"),
    "figs_heatmap": ("tree_idx", "root", "depth", "use_test", "figsize"),
    "glm_coef_plot": ("uni_feature", "use_test", "original_scale", "figsize"),
    "glm_coef_table": ("use_test", "original_scale"),
    "xgb1_woe": ("uni_feature", "use_test", "original_scale", "figsize"),
    "xgb1_iv": ("use_test", "figsize"),
}


def _offered_reads(service):
    """The options of the keys the service's model offers: a key it does not offer is refused as such first."""
    return {key: _READS[key] for key in INTERPRET_SUPPORT.get(service.model_name, ())}


def not_interpreted(name, served=None):
    """Why the model ``name`` has no interpretation, and where its explanations are.

    ``served`` (None: every model with interpretation views): of these, only the models the package
    builds are named; the configuration also lists models it does not build.
    """
    served = [key for key in (INTERPRET_SUPPORT if served is None else served)
              if key in KVREGRESSOR or key in KVCLASSIFIER]
    return (f"Interpretation serves the built-in interpretable models ({', '.join(served)}); "
            f"{shown_value(name, quote=True)} is not one of them: model_explain explains any model.")


def _empty_bins_note(table, part):
    """The bins of a weight-of-evidence table that hold no row of the side (of positive weight): their mean
    target or event rate is undefined, and a mean target's bar is not drawn."""
    column = "Event Rate" if "Event Rate" in table.columns else "Mean Target"
    if column not in table.columns:
        return None
    bins = table["Bin"] if "Bin" in table.columns else table.index
    empty = [str(b) for b, rate in zip(bins, table[column].to_numpy(dtype=float)) if np.isnan(rate)]
    if not empty:
        return None
    several = len(empty) > 1
    named = f"{', '.join(empty[:-1])} and {empty[-1]}" if several else empty[0]
    drawn = f": no bar is drawn for {'them' if several else 'it'}" if column == "Mean Target" else ""
    return (f"{column} is undefined (NaN) for bin{'s' if several else ''} {named}, which hold{'' if several else 's'} "
            f"no {part} row of positive weight{drawn}.")


class InterpretAPI:
    """Interpretation service over one pipeline whose estimator offers ``parse_model()``.

    Parameters
    ----------
    pipeline : ModelPipeline
        The pipeline of a fitted, interpretable model.
    use_test : bool
        The data side interpreted at construction: the test rows when true,
        else the training rows.
    """

    def __init__(self, pipeline=None, use_test=False):
        self.pipeline = pipeline
        self.model_name = get_model_name(pipeline.estimator)
        self.interpretd_train = False
        self.interpretd_test = False
        # An outside model has no interpreter: say so before asking it for one.
        if self.model_name not in INTERPRET_SUPPORT:
            raise KelvraError(not_interpreted(getattr(pipeline, "name", None) or self.model_name))
        try:
            self.unp_train = pipeline.estimator.parse_model()
            self.unp_test = pipeline.estimator.parse_model()
        except ValueError as exc:
            # A model the interpreter cannot read (an XGB2 deeper than 2, say).
            raise KelvraError(str(exc)) from exc
        self.init_interpret(use_test=use_test)

    # ------------------------------------------------------------ sides
    def init_interpret(self, use_test=False):
        """Make the chosen side's interpreter current, preparing it on that side's rows on its first use."""
        flag = "interpretd_test" if use_test else "interpretd_train"
        interpreted = getattr(self, flag)
        if not interpreted:
            X, y, sample_weight = self.pipeline.get_data(test=True) if use_test \
                else self.pipeline.get_data(train=True)
            # Importances and centred scores are weighted means over the side's rows: none exist at weight 0.
            if sample_weight is not None and len(sample_weight) and not np.any(np.asarray(sample_weight) > 0):
                part = "test" if use_test else "training"
                raise KelvraError(f"The {part} rows all weigh 0: there is nothing to interpret on them.")
        self.unp = self.unp_test if use_test else self.unp_train
        if not interpreted:
            setattr(self, flag, True)
            try:
                self.unp.global_interpret(X=X, y=y, sample_weight=sample_weight)
            except BaseException:
                # A side whose preparation failed is not prepared: the next request retries it.
                setattr(self, flag, False)
                raise
        return None

    # ------------------------------------------------------------ dispatcher
    @safe_execute
    @refuses_unread(_offered_reads)
    def model_interpret(self, show=None, uni_feature=None, bi_features=None, sample_id=0, tree_idx=0,
                        sliced_line=False, root=0, depth=3, centered=True, use_test=False, original_scale=False,
                        figsize=(8, 6)):
        """Run the view named by ``show`` on the side named by ``use_test``; returns its ``TestResult``.

        The keys a model offers are those ``INTERPRET_SUPPORT`` lists for it:
        glm: global_fi, local_fi, glm_coef_plot, glm_coef_table; gam:
        global_fi, global_effect_plot, local_fi; tree: tree_global,
        tree_local; figs: figs_heatmap, tree_global, tree_local; xgb1:
        global_fi, global_effect_plot, local_fi, xgb1_woe, xgb1_iv; xgb2 and
        ebm: global_fi, global_ei, global_effect_plot, local_ei, local_fi;
        reludnn: global_fi, global_effect_plot, llm_pc, llm_violin,
        llm_summary, local_fi.

        show : "global_fi", "global_ei"
            Importance of each feature, or of each main and pairwise effect.
        show : "global_effect_plot"
            The effect of ``uni_feature``, or of the pair ``bi_features`` (a
            heat map, or sliced lines with ``sliced_line``).
        show : "local_fi", "local_ei"
            What each feature (each effect) adds to the prediction of row
            ``sample_id``; local_fi centres them on the mean with ``centered``.
        show : "llm_summary", "llm_violin", "llm_pc"
            The network's local linear models: their table, the spread of each
            feature's weight over the rows, and their parallel coordinates.
        show : "tree_global", "figs_heatmap"
            Tree ``tree_idx`` from node ``root``, ``depth`` levels down: its
            diagram, or the rows through each of its nodes.
        show : "tree_local"
            The path of row ``sample_id`` through tree ``tree_idx``.
        show : "glm_coef_plot", "glm_coef_table"
            The coefficients: of the numeric features (``uni_feature``
            "Numeric", the default) or of one categorical feature's levels;
            the whole table.
        show : "xgb1_woe", "xgb1_iv"
            Weight of evidence of the bins of ``uni_feature``; information
            value of every feature.

        ``uni_feature`` names one feature (global_effect_plot, xgb1_woe, or
        "Numeric" / a categorical feature for glm_coef_plot); ``bi_features``
        a pair of features for global_effect_plot. ``depth`` is 1 to 10;
        ``tree_idx`` and ``root`` are non-negative positions. With
        ``original_scale`` the GLM coefficients of numeric features are per
        unit of the data, the intercept to match (column "Scale").
        An option the key does not read is refused, naming it and the key's options.
        ``figsize`` is (width, height) in inches, 1 to 5,000 pixels a side at the
        figure's dpi (0.01 to 50 inches at 100 dpi); None draws a tree diagram as wide as
        its node boxes need.
        """
        # The model's own features: a selection made after its training changes the dataset's, not its.
        feature_names = self.pipeline.get_feature_names()
        active_categorical = [name for name, kind in zip(feature_names, self.pipeline.get_feature_types())
                              if kind == "categorical"]
        # The rows of the side asked for, counted only when a local view checks its row.
        row_id = RowId(lambda: np.shape(self._side_data(use_test)[0])[0])
        argument_valid_dict = {key: [] for key in INTERPRET_LIST}
        argument_valid_dict.update({
            "general": [
                [tree_idx, "tree_idx", int, False],
                [root, "root", int, False],
                [depth, "depth", Count(DEPTH_CEILING), False],
                [centered, "centered", bool, False],
                [use_test, "use_test", bool, False],
                [original_scale, "original_scale", bool, False],
                [sliced_line, "sliced_line", bool, False],
                [figsize, "figsize", FIGSIZE, False],
                # A row given to a global view is checked as the local views would (the default row is no
                # request: its side is then not counted).
                *([] if type(sample_id) is int and sample_id == 0 else [[sample_id, "sample_id", row_id, False]]),
                # A feature given to a view that reads none is checked as the views reading one would.
                *unread_checks(show, ("global_effect_plot", "glm_coef_plot", "xgb1_woe"),
                               [uni_feature, "uni_feature", feature_names + ["Numeric"], False]),
            ],
            "global_effect_plot": [
                [[uni_feature, bi_features], ["uni_feature", "bi_features"],
                 [feature_names, NonEmptyList(feature_names, 2, what=PAIR)], True],
            ],
            "glm_coef_plot": [[uni_feature, "uni_feature", active_categorical + ["Numeric"], False]],
            "xgb1_woe": [[uni_feature, "uni_feature", feature_names, True]],
            "tree_local": [[sample_id, "sample_id", row_id, True]],
            "local_fi": [[sample_id, "sample_id", row_id, True]],
            "local_ei": [[sample_id, "sample_id", row_id, True]],
        })

        supported = INTERPRET_SUPPORT.get(self.model_name)
        if supported is None:
            raise KelvraError(not_interpreted(getattr(self.pipeline, "name", None) or self.model_name))
        if show is None:
            raise KelvraError(f"Give show, one of the keys {self.model_name} offers. {choices_text(show, supported)}")
        # The model-specific refusal comes first: it says more than the generic one.
        if not isinstance(show, str) or show not in supported:
            raise KelvraError(f"{shown_value(show)} is not a supported key by {self.model_name}. "
                              f"{choices_text(show, supported)}")
        parameter_check(show, "show", supported, True)
        render_validation(argument_valid_dict["general"])
        render_validation(argument_valid_dict[show])

        if bi_features is not None and (not isinstance(bi_features, (list, tuple)) or len(bi_features) < 2):
            raise KelvraError("bi_features should hold two feature names.")
        if bi_features is None:
            feature_0, feature_1 = uni_feature, None
        else:
            feature_0, feature_1 = bi_features[0], bi_features[1]

        self.init_interpret(use_test=use_test)

        if show == "global_fi":
            res = self.global_fi(figsize=figsize)
        elif show == "global_ei":
            res = self.global_ei(figsize=figsize)
        elif show == "global_effect_plot":
            res = self.global_effect_plot(feature0=feature_0, feature1=feature_1, original_scale=original_scale,
                                          figsize=figsize, sliced_line=sliced_line)
        elif show == "local_fi":
            res = self.local_fi(sample_id=sample_id, centered=centered, use_test=use_test,
                                original_scale=original_scale, figsize=figsize)
        elif show == "local_ei":
            res = self.local_ei(sample_id=sample_id, use_test=use_test, original_scale=original_scale,
                                figsize=figsize)
        elif show == "llm_summary":
            res = self.llm_summary()
        elif show == "llm_violin":
            res = self.llm_violin(figsize=figsize)
        elif show == "llm_pc":
            res = self.llm_pc(figsize=figsize)
        elif show == "tree_global":
            res = self.tree_global(root=root, depth=depth, tree_idx=tree_idx, original_scale=original_scale,
                                   figsize=figsize)
        elif show == "tree_local":
            res = self.tree_local(sample_id=sample_id, tree_idx=tree_idx, use_test=use_test,
                                  original_scale=original_scale, figsize=figsize)
        elif show == "figs_heatmap":
            res = self.figs_heatmap(root=root, depth=depth, tree_idx=tree_idx, use_test=use_test, figsize=figsize)
        elif show == "glm_coef_plot":
            res = self.glm_coef_plot(show_feature=feature_0, figsize=figsize, original_scale=original_scale)
        elif show == "glm_coef_table":
            res = self.glm_coef_table(original_scale=original_scale)
        elif show == "xgb1_woe":
            res = self.xgb1_woe(feature=feature_0, original_scale=original_scale, figsize=figsize, use_test=use_test)
        else:  # "xgb1_iv": the support check lets no other key through
            res = self.xgb1_iv(figsize=figsize, use_test=use_test)
        return res

    # ------------------------------------------------------------ helpers
    def _scaler(self, original_scale):
        return self.pipeline.transform_original if original_scale else None

    def _side_data(self, use_test):
        return self.pipeline.get_data(test=True) if use_test else self.pipeline.get_data(train=True)

    def _filled_note(self, sample_id, use_test, scaler):
        """On the data's units, which numbers the sample lacks in the loaded table and the value the model
        reads instead (``filled_sample_note``); None when it lacks none."""
        if scaler is None:
            return None
        return filled_sample_note(self.pipeline, sample_id, use_test, lambda: self._side_data(use_test)[0][sample_id])

    @staticmethod
    def _checked_sample(sample_id, n_rows):
        # A negative position would silently take a row counted from the end.
        return check_row_id(sample_id, "sample_id", n_rows)

    @staticmethod
    def _closing_on_failure(fig, build):
        """The table built after a figure; the figure belongs to no registry, so a failure leaves nothing open."""
        return build()

    # ------------------------------------------------------------ global views
    def global_fi(self, figsize):
        interpret_result = self.unp.get_fi()
        fig = self.unp.plot_fi(interpret_result, figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        value = interpret_result.value
        out = pd.concat([pd.Series(value["feature_names"], name="Feature Name"),
                         pd.Series(value["importance"], name="Importance")], axis=1)
        return TestResult(figure=fig, data=out)

    def global_ei(self, figsize):
        interpret_result = self.unp.get_ei()
        fig = self.unp.plot_ei(interpret_result, figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        value = interpret_result.value
        out = pd.concat([pd.Series(value["effect_names"], name="Effect Name"),
                         pd.Series(value["importance"], name="Importance")], axis=1)
        return TestResult(figure=fig, data=out)

    def llm_summary(self):
        interpret_result = self.unp.get_llm_summary()
        value = interpret_result.value
        display(value)
        return TestResult(data=value)

    def llm_violin(self, figsize):
        interpret_result = self.unp.get_llm_violin()
        fig = self.unp.plot_llm_violin(interpret_result, figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        return TestResult(figure=fig, data=self._closing_on_failure(fig, lambda: self._llm_table(interpret_result)))

    def llm_pc(self, figsize):
        interpret_result = self.unp.get_llm_pc()
        fig = self.unp.plot_llm_pc(interpret_result, figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        return TestResult(figure=fig, data=self._closing_on_failure(fig, lambda: self._llm_table(interpret_result)))

    @staticmethod
    def _llm_table(interpret_result):
        value = interpret_result.value
        return pd.DataFrame(value["all_bias_weight"], columns=["Intercept"] + value["feature_names"])

    def _main_effect(self, feature, original_scale, figsize):
        scaler = self._scaler(original_scale)
        if self.model_name not in _MAIN_EFFECT_MODELS:
            raise KelvraError("This model does not have main effects.")
        interpret_result = self.unp.get_effect(feature)
        fig = self.unp.plot_main_effect(interpret_result, scaler=scaler,
                                        figsize=_or_default(figsize, _DEFAULT_FIGSIZE))

        def table():
            value = interpret_result.value
            return curve_table(feature, value["grid_values"][0], value["outputs"], scaler)

        # The density drawn under the effect counts the side's rows without the number at the filling median.
        return noted_result(fig, self._closing_on_failure(fig, table), self._filled_side_note([feature], scaler))

    def _filled_side_note(self, features, scaler):
        """On the data's units, how many rows of the side interpreted lack a number of ``features`` (counted
        at the median that fills them); None on the model's scale or when none does."""
        dataset = getattr(self.pipeline, "dataset", None)
        if scaler is None or not hasattr(dataset, "part_offsets"):
            return None
        on_test = self.unp is self.unp_test
        return filled_rows_note(self.pipeline, features, [("test" if on_test else "training",
                                                           dataset.part_offsets("test" if on_test else "train"))],
                                self.pipeline.get_data()[0])

    def _interaction_effect(self, feature0, feature1, original_scale, sliced_line, figsize):
        if feature0 == "None":
            raise KelvraError("No such interaction effect.")
        scaler = self._scaler(original_scale)
        if self.model_name not in _PAIR_EFFECT_MODELS:
            raise KelvraError("This is not a GAMI model and it is invalid to specify bi_features.")
        interpret_result = self.unp.get_effect(feature_name_0=feature0, feature_name_1=feature1)
        fig = self.unp.plot_interaction(interpret_result, sliced_line=sliced_line, scaler=scaler,
                                        figsize=_or_default(figsize, _DEFAULT_FIGSIZE))

        def table():
            value = interpret_result.value
            # Row i * n + j holds (grid0[j], grid1[i]) and outputs[j, i].
            return grid_table(feature0, feature1, value["grid_values"][0], value["grid_values"][1],
                              value["outputs"], scaler)

        return TestResult(figure=fig, data=self._closing_on_failure(fig, table))

    def _llm_profile(self, feature, original_scale, figsize):
        scaler = self._scaler(original_scale)
        interpret_result = self.unp.get_llm_profile(feature)
        value = interpret_result.value
        fig = self.unp.plot_llm_profile(interpret_result, scaler=scaler,
                                        figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        return TestResult(figure=fig, data=_profile_in_units(value, [feature], scaler))

    def _llm_profile_pair(self, feature0, feature1, original_scale, figsize):
        scaler = self._scaler(original_scale)
        interpret_result = self.unp.get_llm_pair(feature0, feature1)
        value = interpret_result.value
        fig = self.unp.plot_llm_pair(interpret_result, scaler=scaler,
                                     figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        return TestResult(figure=fig, data=_profile_in_units(value, [feature0, feature1], scaler))

    def global_effect_plot(self, feature0, feature1, original_scale, sliced_line, figsize):
        if feature1 is None:
            if self.model_name == "reludnn":
                return self._llm_profile(feature=feature0, original_scale=original_scale, figsize=figsize)
            return self._main_effect(feature=feature0, original_scale=original_scale, figsize=figsize)
        if self.model_name == "reludnn":
            return self._llm_profile_pair(feature0=feature0, feature1=feature1, original_scale=original_scale,
                                          figsize=figsize)
        return self._interaction_effect(feature0=feature0, feature1=feature1, original_scale=original_scale,
                                        figsize=figsize, sliced_line=sliced_line)

    def _labelled_coef(self, original_scale=False):
        """The coefficient record, its indicator rows named "feature_label" after the category they stand for.

        With ``original_scale`` the numeric coefficients are per unit of the
        data rather than per unit of the model's scaled feature, and the
        intercept is the output with every numeric feature at 0 in the data's
        units; a column "Scale" says so. Indicator coefficients do not depend
        on the scaling of the numeric features and stay as they are.
        """
        interpret_result = self.unp.get_coef()
        value = interpret_result.value
        levels = value.get("levels")
        to_original = getattr(self.pipeline, "transform_original", None)
        if levels is None or to_original is None:
            return interpret_result
        table = value["table"].copy()
        names = table["Feature Name"].tolist()
        for row, level in enumerate(levels):
            if level is not None:
                feature, code = level
                names[row] = f"{feature}_{original_value(to_original, feature, code)}"
        table["Feature Name"] = names
        if original_scale:
            table = _per_data_unit(table, to_original, levels)
            value["original_scale"] = True
        # The figure reads the same record: its bars carry the same names.
        value["table"] = table
        return interpret_result

    def glm_coef_table(self, original_scale=False):
        interpret_result = self._labelled_coef(original_scale)
        return TestResult(data=interpret_result.value["table"])

    def glm_coef_plot(self, show_feature, figsize, original_scale=False):
        interpret_result = self._labelled_coef(original_scale)
        out = interpret_result.value["table"]
        fig = self.unp.plot_coef(interpret_result, _or_default(show_feature, "Numeric"),
                                 figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        return TestResult(figure=fig, data=out)

    # ------------------------------------------------------------ local views
    def _sample(self, sample_id, use_test):
        X, y, _ = self._side_data(use_test)
        i = self._checked_sample(sample_id, np.shape(X)[0])
        return X[[i]], y[i:i + 1]

    def _as_loaded(self, names, shown, sample_id, use_test):
        """One row's values in the data's units (``shown``, features ``names``), each number as its cell holds
        it as loaded: the mapping back from the model's scale gives a whole 32105 as 32104.999999999996."""
        return row_cells_as_loaded(self.pipeline, list(names), shown, sample_id, use_test)

    def _effect_values(self, value, scaler, sample_id=None, use_test=False):
        """The sample's value of every effect in the data's units: a number or label, a pair of them for a pair.

        The effect's features come from its column positions ("effect_fidx"):
        an effect's name need not be a feature's. Without them the values stay
        as the interpreter gave them. Given the row (``sample_id`` of the side),
        each number is its cell as loaded.
        """
        shown = value["effect_values"]
        names = getattr(self.unp, "feature_names_", None)
        if scaler is None or "effect_fidx" not in value or names is None:
            return shown
        per_effect = [[original_value(scaler, names[j], v) for j, v in zip(columns, np.ravel(x))]
                      for columns, x in zip(value["effect_fidx"], shown)]
        if sample_id is not None:
            # Each feature's cell read once, whatever the number of effects it takes part in.
            features = {}
            for columns, parts in zip(value["effect_fidx"], per_effect):
                features.update((j, part) for j, part in zip(columns, parts) if j not in features)
            order = list(features)
            loaded = dict(zip(order, self._as_loaded([names[j] for j in order],
                                                     pd.Series([features[j] for j in order], dtype=object),
                                                     sample_id, use_test)))
            per_effect = [[loaded[j] for j in columns] for columns in value["effect_fidx"]]
        return [parts[0] if len(parts) == 1 else tuple(parts) for parts in per_effect]

    def _name_actual(self, interpret_result):
        """A classifier's actual class named with the target's label in the figure's title: 1 ("Yes")."""
        value = interpret_result.value
        named = class_namer(getattr(self.pipeline, "dataset", None))
        actual = value.get("actual")
        if named is not None and actual is not None and float(actual) in (0.0, 1.0):
            value["actual_name"] = named(int(actual))
        return interpret_result

    def _name_positive(self, interpret_result):
        """A classifier's class 1 named with the target's label in a tree's leaves: P(class 1 ("yes"))."""
        named = class_namer(getattr(self.pipeline, "dataset", None))
        if named is not None and isinstance(interpret_result.value, dict):
            interpret_result.value["positive_name"] = named(1)
        return interpret_result

    def local_ei(self, sample_id, use_test, original_scale, figsize):
        scaler = self._scaler(original_scale)
        X, y = self._sample(sample_id, use_test)
        interpret_result = self._name_actual(self.unp.get_local_ei(X=X, y=y))
        fig = self.unp.plot_local_ei(interpret_result, scaler=scaler, figsize=_or_default(figsize, _DEFAULT_FIGSIZE))

        def table():
            value = interpret_result.value
            shown = self._effect_values(value, scaler, sample_id, use_test)
            return pd.concat([pd.Series(value["effect_names"], name="Feature Name"),
                              pd.Series(shown, name="Feature Value", dtype=None if scaler is None else object),
                              pd.Series(value["effect_scores"], name="Importance")], axis=1)

        return noted_result(fig, self._closing_on_failure(fig, table), self._filled_note(sample_id, use_test, scaler))

    def local_fi(self, sample_id, centered, use_test, original_scale, figsize):
        scaler = self._scaler(original_scale)
        X, y = self._sample(sample_id, use_test)
        interpret_result = self._name_actual(self.unp.get_local_fi(X=X, y=y, centered=_or_default(centered, False)))
        fig = self.unp.plot_local_fi(interpret_result, scaler=scaler, figsize=_or_default(figsize, _DEFAULT_FIGSIZE))

        def table():
            value = interpret_result.value
            if "stem0" in value:
                weights = (np.asarray(value["stem0"], dtype=float)
                           + np.asarray(value["stem1"], dtype=float)).ravel().tolist()
                return pd.concat([pd.Series(value["feature_names"], name="Feature Name"),
                                  pd.Series(value["feature_scores"], name="Effect"),
                                  pd.Series(weights, name="Weight")], axis=1)
            shown = row_values(value["feature_names"], value["feature_values"], scaler)
            if scaler is not None:
                shown = self._as_loaded(value["feature_names"], shown, sample_id, use_test)
            return pd.concat([pd.Series(value["feature_names"], name="Feature Name"),
                              shown.rename("Feature Value"),
                              pd.Series(value["feature_scores"], name="Effect")], axis=1)

        return noted_result(fig, self._closing_on_failure(fig, table), self._filled_note(sample_id, use_test, scaler))

    # ------------------------------------------------------------ tree views
    @staticmethod
    def _node_table(subtree, node_path=None):
        n = subtree.value.shape[0]
        columns = [pd.Series(np.arange(n), name="NodeID"),
                   pd.Series(np.ravel(subtree.feature), name="feature"),
                   pd.Series(np.ravel(subtree.threshold), name="threshold"),
                   pd.Series(np.ravel(subtree.children_left), name="children_left"),
                   pd.Series(np.ravel(subtree.children_right), name="children_right")]
        if node_path is not None:
            columns.append(pd.Series([idx in node_path for idx in range(n)], name="on_path"))
        tree_structure = pd.concat(columns, axis=1)
        values = np.asarray(subtree.value)
        kept = [0] + [axis for axis in range(1, values.ndim) if values.shape[axis] != 1]
        values = values.reshape([values.shape[axis] for axis in kept])
        if values.ndim == 1:
            tree_values = pd.DataFrame({"value": values})
        elif values.ndim == 2:
            tree_values = pd.DataFrame({f"value_{k}": values[:, k] for k in range(values.shape[1])})
        else:
            raise KelvraError("Does not support multi-output trees.")
        return pd.concat([tree_structure, tree_values], axis=1)

    @staticmethod
    def _checked_tree(value, tree_idx):
        trees = value["sklearn_trees"]
        if not 0 <= tree_idx < len(trees):
            raise KelvraError(f"tree_idx should be an integer from 0 to {len(trees) - 1}.")
        return trees[tree_idx]

    def tree_global(self, root, depth, tree_idx, original_scale, figsize):
        root = _or_default(root, _DEFAULT_TREE["root"])
        depth = _or_default(depth, _DEFAULT_TREE["depth"])
        tree_idx = _or_default(tree_idx, _DEFAULT_TREE["tree_idx"])
        interpret_result = self._name_positive(self.unp.get_global_tree(depth, root, tree_idx))
        scaler = self._scaler(original_scale)
        # No size given: the diagram is drawn as wide as its boxes need.
        fig = self.unp.plot_global_tree(interpret_result, scaler=scaler, figsize=figsize)

        def table():
            subtree = self._checked_tree(interpret_result.value, tree_idx).tree_
            return self._node_table(subtree)

        return noted_result(fig, self._closing_on_failure(fig, table), self._filled_split_note(interpret_result,
                                                                                              scaler))

    def _filled_split_note(self, interpret_result, scaler):
        """On the data's units, how many training rows (those the boxes count) lack a number the drawn nodes
        split on: they reach the nodes at the median that fills them."""
        dataset = getattr(self.pipeline, "dataset", None)
        value = interpret_result.value
        if scaler is None or not hasattr(dataset, "part_offsets") or not isinstance(value, dict) \
                or "nodes" not in value:
            return None
        structure = value["sklearn_trees"][value["tree_idx"]].tree_
        names = self.pipeline.get_feature_names()
        used = [names[structure.feature[node]] for node in value["nodes"] if structure.children_left[node] != -1
                and 0 <= structure.feature[node] < len(names)]
        return filled_rows_note(self.pipeline, list(dict.fromkeys(used)),
                                [("training", dataset.part_offsets("train"))], self.pipeline.get_data()[0])

    def tree_local(self, sample_id, tree_idx, use_test, original_scale, figsize):
        tree_idx = _or_default(tree_idx, _DEFAULT_TREE["tree_idx"])
        scaler = self._scaler(original_scale)
        X, y, sample_weight = self._side_data(use_test)
        sample_id = self._checked_sample(sample_id, np.shape(X)[0])
        interpret_result = self._name_positive(self.unp.get_local_tree(X[[sample_id]], tree_idx=tree_idx))
        fig = self.unp.plot_local_tree(interpret_result, scaler=scaler, figsize=figsize)

        def table():
            node_path = interpret_result.value["node_index"][tree_idx]
            subtree = self._checked_tree(interpret_result.value, tree_idx).tree_
            return self._node_table(subtree, node_path)

        return noted_result(fig, self._closing_on_failure(fig, table), self._filled_note(sample_id, use_test, scaler))

    def figs_heatmap(self, root, depth, tree_idx, use_test, figsize):
        root = _or_default(root, _DEFAULT_TREE["root"])
        depth = _or_default(depth, _DEFAULT_TREE["depth"])
        tree_idx = _or_default(tree_idx, _DEFAULT_TREE["tree_idx"])
        X, y, sample_weight = self._side_data(use_test)
        interpret_result = self.unp.get_tree_heatmap(depth, root, tree_idx, X)
        out = interpret_result.value
        fig = self.unp.plot_tree_heatmap(interpret_result, figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        return TestResult(figure=fig, data=out)

    # ------------------------------------------------------------ weight of evidence
    def xgb1_woe(self, feature, original_scale, figsize, use_test=False):
        scaler = self._scaler(original_scale)
        interpret_result = self.unp.get_woe(feature)
        fig = self.unp.plot_woe(interpret_result, scaler=scaler, figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        table = interpret_result.value["table"]
        empty = _empty_bins_note(table, "test" if use_test else "training")
        if scaler is not None and not is_categorical(scaler, feature):
            # A number's bins bounded in the data's units, as the figure names them.
            table = table.copy()
            for column in ("Lower", "Upper"):
                bounds = table[column].to_numpy(dtype=float).copy()
                finite = np.isfinite(bounds)
                bounds[finite] = bound_values(scaler, feature, bounds[finite])
                table[column] = bounds
            # The rows without a value of the feature are counted in the bin of the median that fills them.
            dataset = getattr(self.pipeline, "dataset", None)
            part = "test" if use_test else "train"
            if hasattr(dataset, "part_offsets"):
                filled = filled_rows_note(self.pipeline, [feature], [("test" if use_test else "training",
                                                                      dataset.part_offsets(part))],
                                          self.pipeline.get_data()[0])
                return noted_result(fig, table, empty, filled)
        return noted_result(fig, table, empty)

    def xgb1_iv(self, figsize, use_test=False):
        interpret_result = self.unp.get_iv()
        fig = self.unp.plot_iv(interpret_result, figsize=_or_default(figsize, _DEFAULT_FIGSIZE))
        value = interpret_result.value
        measure = value.get("measure", "information_value")
        out = pd.concat([pd.Series(value["feature_names"], name="Feature Name"),
                         pd.Series(value["information_value"], name=measure)], axis=1)
        if measure == "information_value":
            return TestResult(figure=fig, data=out)
        single = value.get("single_class")
        if single is None:
            cause = "A target that is not binary has no information value"
        else:
            part = "test" if use_test else "training"
            named = class_namer(getattr(self.pipeline, "dataset", None))
            label = (named(int(single)) if named is not None and float(single) in (0.0, 1.0)
                     else shown_value(single.item() if isinstance(single, np.generic) else single))
            cause = (f"The {part} rows hold a single class ({label}), and information values "
                     "need both")
        return TestResult(figure=fig, data=out, msg_type="info",
                          msg=f"{cause}: each feature's effect variance is shown, the variance of its step "
                              "function over the rows, weighted as they are.")
