"""Integrity checks of one table: single columns, duplicated rows, associated features.

Every single-column check returns one row per column of the data, in column
order, indexed by the column label, so that the tables join side by side.
"""

import numbers

import pandas as pd
import numpy as np
from collections import defaultdict
from pandas.api.types import infer_dtype

from .utils import string_baseform, is_string_column, truncate_string, format_list, format_number  # noqa: F401
from .utils import escaped_format
from .correlation import symmetric_theil_u_correlation, correlation_ratio
from ._engine import correlation_ratios, duplicate_groups, missing_counts, single_value_flags, spearman
from ._engine import text_scan
from ..preprocessing import to_numbers

_NUMERIC_INFERRED = ("integer", "decimal", "floating")


class DataIntegrityCheck:
    """Integrity checks over ``data`` (a DataFrame) with the dataset's ``meta_info``.

    The object keeps references to both and recomputes every check from the
    current contents of ``data``; it stores no result.
    """

    def __init__(self, data: "pd.DataFrame", meta_info: dict):
        if type(meta_info) is not dict:
            raise TypeError(f"meta_info should be of type dict, got {type(meta_info).__name__}.")
        self.data = data
        self.meta_info = meta_info

    def is_single_value(self):
        """Check if there are columns which have only a single unique value in all rows."""
        single = single_value_flags(self.data)
        return pd.DataFrame({"Is Single Value": single}, index=self.data.columns)

    def null_ratio(self):
        """Percent of 'Null' values in each column."""
        missing = missing_counts(self.data)
        n_rows = self.data.shape[0]
        with np.errstate(invalid="ignore", divide="ignore"):
            ratio = missing.astype("float64") / n_rows if n_rows else np.full(len(missing), np.nan)
        return pd.DataFrame({"Null Ratio": ratio}, index=self.data.columns)

    def long_string(self, quantile_threshold: float = 0.8, length_difference: int = 5):
        """Find text values much longer than the usual length of their column.

        quantile_threshold: The quantile length value to define 'normal' string length.
        length_difference: The minimum length difference to 'normal' string length for long string.
        """
        if not isinstance(quantile_threshold, numbers.Real) or isinstance(quantile_threshold, (bool, np.bool_)):
            raise TypeError("quantile_threshold should be a real number, "
                            f"got {type(quantile_threshold).__name__}.")
        quantile_threshold = float(quantile_threshold)
        if type(length_difference) is not int:
            raise TypeError(f"length_difference should be of type int, got {type(length_difference).__name__}.")
        rows = []
        for column in self.data.columns:
            values = self.data[column].dropna()
            if not is_string_column(values):
                rows.append([0, []])
                continue
            lengths = _text_lengths(values)
            threshold = lengths.quantile(quantile_threshold, interpolation="nearest")
            long_labels = list(lengths.index[(lengths > threshold + length_difference).to_numpy()])
            rows.append([len(long_labels), format_list(long_labels)])
        table = pd.DataFrame(rows, columns=["Long String Num", "Long String Index"])
        table["Long String Num"] = table["Long String Num"].astype("int64")
        table["Long String Index"] = table["Long String Index"].astype(object)
        table.index = self.data.columns
        return table

    def special_characters(self, n_most_common=2):
        """Check if there are special characters in each column."""
        rows = []
        n_rows = self.data.shape[0]
        for column in self.data.columns:
            counts = self._get_special_samples(self.data[column])
            if not counts:
                rows.append([column, "0.0%", []])
                continue
            share = sum(counts.values()) / n_rows
            common = sorted(counts.items(), key=lambda pair: pair[1], reverse=True)[:n_most_common]
            rows.append([column, str(share * 100) + "%", [value for value, _ in common]])
        table = pd.DataFrame(rows, columns=["Column Name", "% Special-Only Samples",
                                            "Most Common Special-Only Samples"])
        table = table.astype(object)
        return table.set_index(["Column Name"])

    def mixed_data_type(self):
        """Detect columns which contain a mix of numerical and string values."""
        findings = {}
        for column in self.data.columns:
            mix = self._get_data_mix(self.data[column].dropna())
            if mix:
                ratio = f"{np.round(mix['strings'], 4)} : {np.round(mix['numbers'], 4)}"
                findings[column] = {"With mixed": True, "Categorical : Numerical": ratio}
            else:
                findings[column] = {"With mixed": False, "Categorical : Numerical": "-"}
        return pd.DataFrame.from_dict(findings).T

    def duplicated_samples(self):
        """Detect duplicated samples."""
        if self.data.shape[0] == 0:
            return "Dataset does not contain any data"
        return duplicate_table(self.data)

    def highly_correlated_features(self):
        """Pairwise association of all columns, by the feature types of each pair, as a graded table."""
        import seaborn as sns
        columns = list(self.data.columns)
        num_features = [c for c in columns if self.meta_info[c] == "numerical"]
        cat_features = [c for c in columns if self.meta_info[c] == "categorical"]
        encoded_cat_data = pd.DataFrame(
            {c: pd.factorize(self.data[c])[0] for c in cat_features}, index=self.data.index, columns=cat_features
        ).astype("float64")
        encoded_cat_data[encoded_cat_data == -1] = np.nan
        full_df = pd.DataFrame(np.nan, index=columns, columns=columns, dtype="float64")
        numeric = _numbers_of(self.data[num_features]) if num_features else None
        if num_features:
            full_df.loc[num_features, num_features] = spearman(numeric).to_numpy()
        if cat_features:
            full_df.loc[cat_features, cat_features] = encoded_cat_data.corr(
                method=symmetric_theil_u_correlation).to_numpy()
        if num_features and cat_features:
            # correlation_ratio per pair, as corrwith(method=correlation_ratio) computes it, natively.
            num_cat_corr = pd.DataFrame(
                {c: correlation_ratios(numeric, encoded_cat_data[c]) for c in cat_features},
                index=num_features, columns=cat_features,
            )
            full_df.loc[num_features, cat_features] = num_cat_corr.to_numpy()
            full_df.loc[cat_features, num_features] = num_cat_corr.T.to_numpy()
        cmap = sns.diverging_palette(250, 5, as_cmap=True)
        styler = (full_df.astype(float).style
                  .background_gradient(cmap=cmap)
                  .set_properties(**{"width": "15em", "text-align": "center"}))
        return escaped_format(styler, 2)

    def single_column_check(self):
        """Get overall single column integrity check result."""
        is_single_value = self.is_single_value()
        null_ratio = self.null_ratio()
        long_string = self.long_string()
        special_characters = self.special_characters()
        mixed_data_type = self.mixed_data_type()
        scol = "% Special-Only Samples"
        special_characters[scol] = special_characters[scol].map(lambda text: float(text[:-1]) / 100)
        joined = pd.concat([is_single_value, null_ratio, mixed_data_type, long_string, special_characters],
                           axis=1)
        if joined.shape[1] == 8:
            joined.columns = pd.MultiIndex.from_arrays([
                ["Is Single Value", "Null Ratio", "Mixed Data Types", "Mixed Data Types",
                 "Long String", "Long String", "Special Characters", "Special Characters"],
                ["", "", "Mixed", "Categorical : Numerical", "Num", "Index", "Ratio", "Example Samples"],
            ])
        size = [{"selector": "th.col_heading", "props": "text-align: center;"},
                {"selector": "th.col_heading.level0", "props": "font-size: 1.0em;"}]
        border = [{"selector": "th,td", "props": [("border-style", "solid"), ("border-width", "1px")]}]
        return escaped_format(joined.style.set_table_styles(size + border), 4)

    def _get_data_mix(self, column_data: "pd.Series") -> dict:
        if is_string_column(column_data):
            return self._check_mixed_percentage(column_data)
        return None

    @staticmethod
    def _check_mixed_percentage(column_data: "pd.Series") -> dict:
        total_rows = column_data.count()
        cells = column_data.to_numpy(dtype=object)
        numbers = text_scan(cells, "number")
        if numbers is not None:
            # Every cell is a text: float() tried natively on each; the examples are the first
            # three distinct texts of each kind, as the per-value rule collects them.
            nums = int(numbers.sum())
            if nums == total_rows or nums == 0:
                return None
            return {"strings": abs(nums - total_rows) / total_rows, "numbers": nums / total_rows,
                    "strings_examples": set(pd.unique(cells[~numbers])[:3]),
                    "numbers_examples": set(pd.unique(cells[numbers])[:3])}
        numbers_in_col = set()
        strings_in_col = set()

        def is_float(x) -> bool:
            try:
                float(x)
            except (ValueError, TypeError):
                # Lists, mappings and dates are no numbers either: one such
                # value must not end the whole single-column view.
                if len(strings_in_col) < 3:
                    _add_example(strings_in_col, x)
                return False
            if len(numbers_in_col) < 3:
                _add_example(numbers_in_col, x)
            return True

        nums = sum(is_float(x) for x in column_data)
        if nums == total_rows or nums == 0:
            return None
        nums_pct = nums / total_rows
        strs_pct = abs(nums - total_rows) / total_rows
        return {"strings": strs_pct, "numbers": nums_pct,
                "strings_examples": strings_in_col, "numbers_examples": numbers_in_col}

    @staticmethod
    def _get_special_samples(column_data: "pd.Series") -> dict:
        if infer_dtype(column_data) in _NUMERIC_INFERRED:
            return None
        # One native pass marks the special-only texts (non-empty, nothing that str.isalnum
        # accepts: string_baseform(sample, True) would be empty); they are counted in order.
        cells = column_data.to_numpy(dtype=object)
        counts = defaultdict(lambda: 0)
        for sample in cells[text_scan(cells, "special")]:
            counts[sample] += 1
        return counts if counts else None


def _numbers_of(frame):
    """The numerical columns as floats; a column of text as the summary and the model scale read it (an empty
    text is a missing number), which a plain conversion to float refuses."""
    try:
        return frame.astype(float)
    except (ValueError, TypeError):
        return pd.DataFrame({name: to_numbers(frame[name]) for name in frame.columns}, index=frame.index,
                            columns=frame.columns)


def _text_lengths(values):
    """len(str(value)) of every value: one native pass when every value is a text."""
    lengths = text_scan(values.to_numpy(dtype=object), "length")
    if lengths is None:
        return values.map(lambda value: len(str(value)))
    return pd.Series(lengths, index=values.index)


def _add_example(examples, value):
    # An unhashable example (a list) is kept by its text.
    try:
        examples.add(value)
    except TypeError:
        examples.add(str(value))


def duplicate_table(data):
    """One row per group of two or more identical rows, labelled by the group's row labels.

    Rows are identical as pandas' ``duplicated`` compares them: missing values
    equal each other, so every row it marks lies in one group.  Groups are
    ordered by content, ascending, a missing value after every value.  The
    grouping runs natively on per-column codes whose order is the values' own
    order; columns whose values cannot be ordered fall back to pandas.
    """
    columns = list(data.columns)
    found = duplicate_groups(data)
    if found is None:
        return _duplicate_table_pandas(data)
    order, starts = found
    # One gather of every grouped row's label, cut at the group starts.
    gathered = data.index.to_numpy()[order]
    bounds = starts.tolist()
    index = np.empty(len(bounds) - 1, dtype=object)
    for k in range(len(index)):
        index[k] = gathered[bounds[k]:bounds[k + 1]]
    first_rows = order[starts[:-1]]
    values = list(data.iloc[first_rows].itertuples(index=False, name=None))
    if len(columns) == 1:
        values = [row[0] for row in values]
    return pd.DataFrame(values, index=index, columns=columns)


def _duplicate_table_pandas(data):
    columns = list(data.columns)
    duplicated = data[data.duplicated(keep=False)]
    # Missing keys form groups too: every row ``duplicated`` marks is listed.
    tmp = duplicated.reset_index().groupby(columns, dropna=False)["index"].unique()
    return pd.DataFrame(list(tmp.index), index=tmp.values, columns=columns)


__all__ = ["DataIntegrityCheck", "duplicate_table"]
