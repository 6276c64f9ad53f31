"""The exploratory-analysis service: one feature, two features or many, from one dispatcher."""

from collections import Counter

import numpy as np
import pandas as pd

from ..data.eda import CATEGORICAL, NUMERICAL, BivariatePlot, MultivariatePlot, UnivariatePlot, association_note
from ..data.eda import _fit_kde as fit_kde
from ..data.eda import past_exact_floats, present_values
from ..data.preprocessing import to_numbers
from ..exceptions import KelvraError, KelvraWarning
from ..utils import TestResult, parameter_check, render_validation, safe_execute
from ..utils.validation import (FIGSIZE, ArgumentTypeError, enforce_annotated_types, refuses_unread, shown_value,
                                unread_checks)

SHOW_KEYS = ["univariate", "bivariate", "multivariate"]
MULTI_TYPES = ["correlation_heatmap", "correlation_graph"]
# The options each key reads; another option given to it is refused by name.
_READS = {"univariate": ("uni_feature", "figsize"), "bivariate": ("bi_features", "figsize"),
          "multivariate": ("multi_features", "multi_type", "figsize")}


# pandas' names for values among which at least one is text.
_TEXT_KINDS = ("string", "bytes", "mixed", "mixed-integer")


def _holds_text(column):
    """Whether the values (a category's levels) of ``column`` include text."""
    values = column.cat.categories if isinstance(column.dtype, pd.CategoricalDtype) else column
    if pd.api.types.is_numeric_dtype(values.dtype) or pd.api.types.is_bool_dtype(values.dtype):
        return False
    return pd.api.types.infer_dtype(values, skipna=True) in _TEXT_KINDS


def _float_columns(table, meta):
    """The table with each column that converts to float replaced by its conversion.

    A numerical column of text is read as the summary and the model scale read it (an empty text is a
    missing number), where a plain conversion to float refuses the whole column. A category of text keeps
    its texts when floats would merge two of them ("01", "1" and "1.0" are three levels) or make one
    missing ("nan"). An ordered category keeps its order.
    """
    for i in range(table.shape[1]):
        name, column = table.columns[i], table.iloc[:, i]
        category = meta.get(name) != NUMERICAL
        if category and past_exact_floats(column):
            continue  # as floats, neighbouring codes of a category would merge into one
        if category and isinstance(column.dtype, pd.CategoricalDtype) and column.dtype.ordered:
            # Its levels become floats in the category's own order, which the charts follow; a plain
            # conversion would order them by value.
            try:
                table[name] = column.cat.rename_categories(column.cat.categories.astype(float))
            except (ValueError, TypeError):
                pass  # levels that are not numbers, or that would merge as floats, stay as they are
            continue
        try:
            converted = column.astype(float)
        except Exception:
            if not category:
                try:
                    table[name] = to_numbers(column)
                except (ValueError, TypeError):
                    pass
            continue
        if category and _holds_text(column) and not _one_to_one(column, converted):
            continue
        table[name] = converted
    return table


def _one_to_one(column, converted):
    """Whether ``converted`` tells apart every value of ``column`` and misses only what it missed."""
    missing = column.isna().to_numpy()
    return np.array_equal(missing, converted.isna().to_numpy()) and converted.nunique() == column.nunique()


def _drawn_columns(table, names):
    """The columns of ``table`` named in ``names`` (each once); the table itself when one is not there."""
    names = list(dict.fromkeys(names))
    if not all(name in table.columns for name in names):
        return table  # the plot reports the unknown name as it always does
    return table[names]


def _joined(*notes):
    """The notes that are given, one after the other, or None when none is."""
    given = [note for note in notes if note]
    return " ".join(given) if given else None


def _repeated_note(option, names):
    """What a list naming a feature more than once is taken as, or None when each is named once."""
    repeated = [name for name, count in Counter(names).items() if count > 1]
    if not repeated:
        return None
    shown = ", ".join(shown_value(name, quote=True) for name in repeated)
    return f"{option} names {shown} more than once; each feature is taken once."


class EdaAPI:
    """Exploratory analysis of one dataset: univariate, bivariate and multivariate views.

    ``data`` is a snapshot of the dataset's included columns taken at
    construction (numbers as floats); ``meta`` is the dataset's own metadata.
    """

    def __init__(self, dataset=None):
        self.dataset = dataset
        table = dataset.data_init[list(dataset.included_feature)].copy()
        self.data = _float_columns(table, dataset.meta_info)
        self.meta = dataset.meta_info

    @safe_execute
    @refuses_unread(_READS)
    @enforce_annotated_types
    def eda(self, show: str = None, uni_feature: str = None, bi_features: list = None,
            multi_features: list = None, multi_type: str = "correlation_heatmap", figsize=(6, 6)):
        """Exploratory data analysis.

        show : "univariate", "bivariate" or "multivariate"
            The distribution of ``uni_feature`` (one included column); the
            joint view of ``bi_features`` (two different columns); the
            relations among ``multi_features`` (default every included column)
            drawn as ``multi_type`` "correlation_heatmap" (default) or
            "correlation_graph".
        An option the key does not read is refused, naming it and the key's options.
        ``figsize`` is (width, height) in inches, 1 to 5,000 pixels a side at the
        figure's dpi (0.01 to 50 inches at 100 dpi).
        """
        feature_list = self.dataset.included_feature
        argument_valid_dict = {
            # A view's options given to another view are checked as that view would (then not used).
            "general": [[figsize, "figsize", FIGSIZE, False],
                        *unread_checks(show, ("univariate",), [uni_feature, "uni_feature", feature_list, False]),
                        *unread_checks(show, ("bivariate",), [bi_features, "bi_features", list, False, feature_list]),
                        *unread_checks(show, ("multivariate",), [multi_type, "multi_type", MULTI_TYPES, False],
                                       [multi_features, "multi_features", list, False, feature_list])],
            "univariate": [[uni_feature, "uni_feature", feature_list, True]],
            "bivariate": [[bi_features, "bi_features", list, True, feature_list]],
            "multivariate": [[multi_type, "multi_type", MULTI_TYPES, False],
                             [multi_features, "multi_features", list, False, feature_list]],
        }
        parameter_check(show, "show", SHOW_KEYS, True)
        render_validation(argument_valid_dict["general"])
        render_validation(argument_valid_dict[show])
        # A feature named twice in a list is drawn once, and the message says so.
        note = None
        if show == "bivariate":
            distinct = list(dict.fromkeys(bi_features))
            if len(distinct) != 2:
                raise KelvraError("bi_features is expected to have two different feature names.")
            note = _repeated_note("bi_features", bi_features)
            bi_features = distinct
        elif show == "multivariate" and multi_features is not None:
            if not multi_features:
                # An empty matrix would be drawn, under a message naming the statistics of every feature.
                raise KelvraError("multi_features is expected to name at least one feature.")
            note = _repeated_note("multi_features", multi_features)
            multi_features = list(dict.fromkeys(multi_features))
        self._check_in_snapshot(show, uni_feature, bi_features, multi_features)
        if show == "univariate":
            note = self._check_density(uni_feature)
        elif show == "bivariate":
            self._check_boxes(*bi_features)
        if show == "univariate":
            fig = self.univariate_plot(uni_feature, figsize=figsize)
        elif show == "bivariate":
            fig = self.bivariate_plot(bi_features[0], bi_features[1], figsize=figsize)
        else:
            fig = self.multivariate_plot(multi_type, multi_features, figsize=figsize)
            # The cells mix statistics on one colour scale: the message names them.
            note = _joined(note, association_note(self.meta, multi_features or list(self.data.columns)))
        if fig is None:
            raise KelvraWarning("The data of this feature is unavailable.")
        return TestResult(figure=fig, data=None, msg=note, msg_type=None if note is None else "info")

    def _check_in_snapshot(self, show, uni_feature, bi_features, multi_features):
        # Features included after the service was built are not in its table.
        names = {"univariate": [uni_feature], "bivariate": bi_features,
                 "multivariate": multi_features or []}[show]
        missing = [name for name in names if name not in self.data.columns]
        if missing:
            raise KelvraError(f"{missing[0]} was included after this analysis was built; "
                              "build it again to see it.")

    def _check_boxes(self, first, second):
        """Refuse, saying why, boxes of a numerical feature per category of another when no row holds both:
        the plotting library fails on boxes without a value (or draws an empty chart)."""
        kinds = {self.meta.get(first): first, self.meta.get(second): second}
        if set(kinds) != {NUMERICAL, CATEGORICAL}:
            return
        number, category = self.data[kinds[NUMERICAL]], self.data[kinds[CATEGORICAL]]
        if not (number.notna() & category.notna()).any():
            raise KelvraWarning(f"No row holds both a value of {shown_value(kinds[CATEGORICAL], quote=True)} and "
                                f"one of {shown_value(kinds[NUMERICAL], quote=True)}: there is no box to draw.")

    def _check_density(self, feature):
        """Refuse, once and saying why, a numerical feature whose density cannot be drawn; the sentence that
        says how many of its values are missing (the values present are drawn), or None.

        The drawing would show its own unavailable notice beside this
        result's message: the same words twice.
        """
        if self.meta.get(feature) != NUMERICAL:
            return None
        values, missing = present_values(self.data[feature].to_numpy())
        try:
            fit_kde(values)
        except Exception:
            reason = ""
            if missing and not len(values):
                reason = f": all {missing:,} of its values are missing"
            elif missing:
                reason = f": its {len(values):,} values present are all equal ({missing:,} missing)"
            raise KelvraWarning(f"The data of this feature is unavailable{reason}.") from None
        if not missing:
            return None
        return (f'{missing:,} of the {missing + len(values):,} values of "{feature}" {"is" if missing == 1 else "are"} '
                f"missing: the figure draws the {len(values):,} present.")

    def univariate_plot(self, feature_0, log_scale=False, figsize=(6, 6)):
        eda_result = {"key": "univariate",
                      "input": {"feature_0": feature_0, "log_scale": log_scale},
                      "value": {"data": self.data, "meta": self.meta}}
        return self.plot_univariate(eda_result, figsize=figsize)

    def bivariate_plot(self, feature_0, feature_1, log_scale=False, figsize=(6, 6)):
        eda_result = {"key": "bivariate",
                      "input": {"feature_0": feature_0, "feature_1": feature_1, "log_scale": log_scale},
                      "value": {"data": self.data, "meta": self.meta}}
        return self.plot_bivariate(eda_result, figsize=figsize)

    def multivariate_plot(self, multi_type, multi_features, figsize=(6, 6)):
        table = self.data if multi_features is None else self.data[multi_features]
        eda_result = {"key": "multivariate",
                      "input": {"multi_type": multi_type},
                      "value": {"data": table, "meta": self.meta}}
        return self.plot_multivariate(eda_result, figsize=figsize)

    # The plot classes turn their table into one array (of objects, when the
    # types mix): they are handed the columns they draw, not the whole table.
    @staticmethod
    def plot_univariate(eda_result, figsize=(6, 6)):
        value, request = eda_result["value"], eda_result["input"]
        table = _drawn_columns(value["data"], [request["feature_0"]])
        return UnivariatePlot(table, value["meta"]).plot([request["feature_0"]], figsize=figsize)

    @staticmethod
    def plot_bivariate(eda_result, figsize=(6, 6)):
        value, request = eda_result["value"], eda_result["input"]
        names = [request["feature_0"], request["feature_1"]]
        return BivariatePlot(_drawn_columns(value["data"], names), value["meta"]).plot(names, figsize=figsize)

    @staticmethod
    def plot_multivariate(eda_result, figsize=(6, 6)):
        value, request = eda_result["value"], eda_result["input"]
        return MultivariatePlot(value["data"], meta_info=value["meta"]).plot(
            plot_type=request["multi_type"], figsize=figsize)


__all__ = ["EdaAPI", "ArgumentTypeError"]
