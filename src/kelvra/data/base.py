"""The dataset object: one table with its metadata, preparation and selection.

A `DataSet` holds the raw table, the type of every column ("numerical" or
"categorical"), the excluded columns, and after `data_prepare` the target, the
sample weight, the task type, the train/test split and the fitted
preprocessing (``xt`` for the features, ``yt`` for the target).  Every
service and pipeline of kelvra works on it.

Bad input raises `KelvraError` and leaves the object as it was: each mutator
checks everything first and changes its state only at the end.
"""

import numpy as np
import pandas as pd

from ..exceptions import KelvraError
from ..utils.byte_order import native_columns
from ..utils.validation import shown_level, shown_value, written
from .identifiers import exclusion_call
from .identifiers import holds_dates as _holds_dates
from .identifiers import refusal as identifier_refusal
from .class_names import class_choices, class_code, class_name
from .model_cache import ModelScaleCache, frozen_in_place, rows_in_dtype
from .preprocessing import (CATEGORICAL, NUMERICAL, FeatureTransformer, TargetTransformer,
                            finite_median, fit_codecs, number_scaling, to_numbers)
from .preprocessing import _key as _category_key
from .preprocessing import _sorted_categories
from .sample_divider import TrainTestSpliter

TASK_TYPES = ("regression", "classification")
SPLIT_METHODS = ("random", "outer-sample", "kmeans")
NEED_PREPARE = 'Need to run "data_prepare" first.'
ROW_PARTS = ("train", "test", "all")


def _is_int(value):
    return isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_))


def _is_real(value):
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(
        value, (bool, np.bool_))


def _as_frame(data):
    """The input as a DataFrame with unique str column labels and rows 0..n-1."""
    if isinstance(data, pd.DataFrame):
        # Relabelling works on a shallow copy: the caller's table stays as it was.
        frame = data.copy(deep=False)
    elif isinstance(data, np.ndarray):
        if data.ndim != 2:
            raise KelvraError("data should be a 2-D table.")
        frame = pd.DataFrame(data, columns=[f"X{i}" for i in range(data.shape[1])])
        # A header-less upload arrives as an object array: give the columns
        # that hold only numbers a numeric dtype.
        for name in frame.columns:
            if not pd.api.types.is_numeric_dtype(frame[name].dtype):
                try:
                    numbers = pd.to_numeric(frame[name], errors="raise")
                except (ValueError, TypeError, OverflowError):
                    continue  # text, or numbers past the float range (refused below, by column)
                if not pd.api.types.is_bool_dtype(numbers.dtype) and \
                        pd.api.types.infer_dtype(frame[name], skipna=True) == "boolean":
                    # Yes/no with a gap would become the numbers 1.0/0.0: kept as they are, categories, as a
                    # table with a header row reads them.
                    continue
                frame[name] = numbers
    else:
        raise KelvraError("data should be a pandas DataFrame.")
    if frame.shape[0] == 0 or frame.shape[1] == 0:
        raise KelvraError("data should have at least one row and one column.")
    columns = [str(c) for c in frame.columns]
    if len(set(columns)) != len(columns):
        # Named, as their text: a wide table's repeated name is hard to find, and 1 beside "1" repeats none
        # until the labels become text.
        counts = pd.Series(columns).value_counts(sort=False)
        repeated = [name for name in dict.fromkeys(columns) if counts[name] > 1]
        shown = ", ".join(f'"{name}"' for name in repeated[:5]) + (", ..." if len(repeated) > 5 else "")
        raise KelvraError(f"data should have unique column names; the name{'s' if len(repeated) > 1 else ''} "
                          f"{shown} {'are' if len(repeated) > 1 else 'is'} given more than once (the columns "
                          "are named by their text).")
    if isinstance(frame.columns, pd.MultiIndex):
        raise KelvraError("data should have one level of column names.")
    frame.columns = columns
    frame = native_columns(frame)
    _check_cell_values(frame)
    return frame.reset_index(drop=True)


# Cells no column type can hold: a container has no single value (nor a hash
# to count categories by), and the model matrix keeps only a real part.
_CONTAINERS = (list, dict, set, np.ndarray)


def _past_float_range(series):
    """Whether an object column holds a whole number past the float range (10**400), which no float can hold."""
    try:
        pd.to_numeric(series, errors="coerce")
    except OverflowError:
        return True
    return False


def _column_kind(series):
    """"complex", "container" or "past_float" when the column holds such values, else None."""
    if pd.api.types.is_complex_dtype(series.dtype):
        return "complex"
    if series.dtype != object:
        return None
    inferred = pd.api.types.infer_dtype(series, skipna=True)
    if inferred == "complex":
        return "complex"
    if "integer" in inferred and _past_float_range(series):
        return "past_float"
    if inferred.startswith("mixed"):
        kinds = set(map(type, series.array))
        if any(issubclass(kind, _CONTAINERS) for kind in kinds):
            return "container"
        if any(issubclass(kind, complex) for kind in kinds):
            return "complex"
    return None


def _check_cell_values(frame):
    """Refuse columns of complex numbers, of numbers past the float range or of lists (and other containers),
    naming them."""
    found = {"complex": [], "container": [], "past_float": []}
    for position in range(frame.shape[1]):
        kind = _column_kind(frame.iloc[:, position])
        if kind is not None:
            found[kind].append(frame.columns[position])
    if found["complex"]:
        raise KelvraError(f"{_named_columns(found['complex'])} complex numbers: give the real and "
                          "imaginary parts as columns of their own.")
    if found["past_float"]:
        raise KelvraError(f"{_named_columns(found['past_float'])} whole numbers past the float range "
                          "(about 1.8e308), which no model can read: give them as text to use them as "
                          "categories, or scale them down.")
    if found["container"]:
        raise KelvraError(f"{_named_columns(found['container'])} lists or other containers in cells: "
                          "give one value per cell.")


def _named_columns(names):
    shown = ", ".join(f'"{name}"' for name in names[:5]) + (", ..." if len(names) > 5 else "")
    return f"The column {shown} holds" if len(names) == 1 else f"The columns {shown} hold"


def _check_no_dates(frame, features, excluded=(), set_types=None):
    """Refuse features of dates or times, naming them: no model reads a date as it is."""
    dated = [name for name in features if _holds_dates(frame[name])]
    if dated:
        raise KelvraError(f"{_named_columns(dated)} dates or times, which the models cannot read: exclude "
                          f"{'it' if len(dated) == 1 else 'them'} with "
                          f"{exclusion_call(dated, excluded, set_types)}, "
                          "or load the table again with numbers in their place (days since a start, say, or "
                          "year, month and weekday as columns of their own).")


def _mean_and_std(values):
    """The mean and the standard deviation (ddof 1; NaN of one value) of float64 values, none missing.

    Of finite values far from any ordinary unit, the sums overflow (near the largest float) or the squares
    vanish (past 1e-154): they are then taken in a power-of-two unit that brings the largest magnitude below
    1, which changes no digit."""
    with np.errstate(over="ignore", invalid="ignore"):  # an overflow is taken up below
        mean = float(values.mean())
        std = float(values.std(ddof=1)) if values.size > 1 else np.nan
    top = float(np.max(np.abs(values)))
    plain = np.isfinite(mean) and (values.size == 1 or np.isfinite(std)) and (top == 0 or top >= _SMALLEST_PLAIN)
    if plain or not np.isfinite(top):
        return mean, std
    exponent = int(np.frexp(top)[1])
    unit = np.ldexp(values, -exponent)
    mean = float(np.ldexp(unit.mean(), exponent))
    std = float(np.ldexp(unit.std(ddof=1), exponent)) if values.size > 1 else np.nan
    return mean, std


# A regression target whose largest magnitude lies beyond these bounds is far from any ordinary unit: its
# squares overflow or vanish, and boosting reads it in single precision (inf, or 0).
_LARGEST_PLAIN = 2.0 ** 400
_SMALLEST_PLAIN = 2.0 ** -400


def _plain_unit(target):
    """A target as it is, or divided by the power of two that brings its largest magnitude into [0.5, 1) when it
    is far from any ordinary unit: every selection scores the same in any unit, and the division is exact."""
    top = float(np.max(np.abs(target))) if target.size else 0.0
    if not np.isfinite(top) or top == 0 or _SMALLEST_PLAIN <= top <= _LARGEST_PLAIN:
        return target
    return np.ldexp(target, -np.frexp(top)[1])


def _span_overflows(numbers):
    """Whether the largest of these numbers (NaN where missing) less the smallest is past the float range."""
    present = numbers[~np.isnan(numbers)]
    if not present.size:
        return False
    with np.errstate(over="ignore"):
        return bool(np.isinf(present.max() - present.min()))


def _same_positions(given, held):
    if given is None:
        return False
    values = np.asarray(given)
    if not np.issubdtype(values.dtype, np.integer):
        return False  # positions of another kind are refused by the full checks, equal or not
    return values.shape == held.shape and bool(np.array_equal(values, held))


def _infer_type(series):
    if pd.api.types.is_bool_dtype(series.dtype):
        return CATEGORICAL
    if pd.api.types.is_numeric_dtype(series.dtype):
        return NUMERICAL
    return CATEGORICAL


def _mixes_kinds(present):
    """Whether a column's present values are Python objects of more than one type (numbers beside text)."""
    if isinstance(present.dtype, pd.CategoricalDtype):
        # A category column of such objects: its levels, which the model scale tells apart by type too.
        levels = present.dtype.categories
        if levels.dtype != object:
            return False
        levels = present.cat.remove_unused_categories().dtype.categories
        return levels.dtype == object and pd.api.types.infer_dtype(levels, skipna=True).startswith("mixed")
    return present.dtype == object and pd.api.types.infer_dtype(present, skipna=True).startswith("mixed")


def _mixed_level_counts(present):
    """(levels, the most common level as shown, its rows) of values of several types, told apart as the model
    scale's categories are: 1 and "1" are two levels, 2 and 2.0 one (their text would merge the first pair and
    part the second). Equal counts go to the level seen first."""
    counts, first_seen = {}, {}
    for value in present.array:
        key = _category_key(value)
        counts[key] = counts.get(key, 0) + 1
        first_seen.setdefault(key, value)
    top = max(counts, key=counts.get)  # the first of the largest, in the order first seen
    return len(counts), shown_level(first_seen[top]), int(counts[top])


class DataSet:
    """One table with its metadata, preparation and feature selection.

    Parameters
    ----------
    data : pandas.DataFrame or 2-D numpy array
        The raw table. An array gets the column names "X0", "X1", ...; other
        column labels are turned into text. The rows are renumbered 0..n-1;
        the DataFrame's own row labels stay in ``row_labels``.
    normalize_strategy : "minmax"
        Scaling of the numerical features on the model scale.
    encode_strategy : "ordinal"
        Encoding of the categorical features on the model scale.
    """

    def __init__(self, data=None, normalize_strategy="minmax", encode_strategy="ordinal"):
        if normalize_strategy != "minmax":
            raise KelvraError("Unsupported value of normalize_strategy.")
        if encode_strategy != "ordinal":
            raise KelvraError("Unsupported value of encode_strategy.")
        frame = _as_frame(data)
        # The table works by position (rows 0..n-1); the caller's own row
        # labels are kept for the tables that list rows back to the caller.
        self.row_labels = data.index.copy() if isinstance(data, pd.DataFrame) else frame.index
        self.normalize_strategy = normalize_strategy
        self.encode_strategy = encode_strategy
        self._model_cache = ModelScaleCache()
        self.data = frame
        self.columns = list(frame.columns)
        self._meta_info_init = {name: _infer_type(frame[name]) for name in self.columns}
        self.meta_info = dict(self._meta_info_init)
        self.excluded_feature = []
        self.removed_idx = np.array([], dtype=int)
        self._clear_preparation()

    # ------------------------------------------------------------------ tables
    @property
    def data(self):
        """The raw table (a new table given here drops every array computed from the old one)."""
        return self._data

    @data.setter
    def data(self, frame):
        self._data = frame
        self._forget_model_scale()

    @property
    def data_init(self):
        """The raw table with every row, rows numbered 0..n-1 (labels equal positions)."""
        return self.data

    @property
    def shape(self):
        return self.data.shape

    @property
    def included_feature(self):
        """The columns not excluded, in the table's order."""
        excluded = set(self.excluded_feature)
        return [c for c in self.columns if c not in excluded]

    def get_numeric_data(self):
        """The numerical included columns as numbers, missing values filled by the median."""
        names = [c for c in self.included_feature if self.meta_info[c] == NUMERICAL]
        out = pd.DataFrame(index=self.data.index)
        for name in names:
            values = to_numbers(self.data[name])
            finite = values[np.isfinite(values)]
            fill = finite_median(finite) if finite.size else 0.0
            out[name] = np.where(np.isfinite(values), values, fill)
        return out

    # ---------------------------------------------------------------- metadata
    def init_data(self):
        """Bring the column types back to the inferred ones (a new dict)."""
        self.meta_info = dict(self._meta_info_init)
        self._clear_preparation()

    def _column_name(self, name):
        if isinstance(name, str) and name in self.meta_info:
            return name
        hint = ""
        if not isinstance(name, str) and written(name) in self.meta_info:
            hint = f' Columns are named by their text: use "{name}".'
        raise KelvraError(f"{shown_value(name)} is not a column of the data.{hint}")

    def _check_type_change(self, change_feature, change_type):
        self._column_name(change_feature)
        if change_type not in (NUMERICAL, CATEGORICAL):
            raise KelvraError("The type should be either numerical or categorical.")
        if change_type == NUMERICAL:
            if _holds_dates(self.data[change_feature]):
                # As numbers they would be the stored ticks, in whatever unit the column was read in.
                raise KelvraError(f"{_named_columns([change_feature])} dates or times, which are no numbers: "
                                  "load the table again with numbers in their place (days since a start, say) "
                                  "to use them as numerical.")
            try:
                to_numbers(self.data[change_feature])
            except (ValueError, TypeError):
                raise KelvraError(f"{change_feature} has values that are not numbers.") from None

    def _checked_exclusion(self, exclude_lis):
        if exclude_lis is None:
            exclude_lis = []
        if isinstance(exclude_lis, str) or not hasattr(exclude_lis, "__iter__"):
            raise KelvraError("feature_exclude should be a list.")
        excluded = list(dict.fromkeys(self._column_name(name) for name in exclude_lis))
        # Excluding the prepared target would reset the preparation and the
        # models for nothing: the next preparation takes the target anyway.
        # A target prepared while already excluded keeps its exclusion.
        if self.target_name is not None and self.target_name in excluded \
                and self.target_name not in self.excluded_feature:
            raise KelvraError(f"{self.target_name} is the target, never a feature.")
        if len(excluded) == len(self.columns):
            raise KelvraError("At least one column should stay included.")
        return excluded

    def update_meta_info(self, change_feature, change_type):
        """Set the type of one column: "numerical" or "categorical"."""
        self._check_type_change(change_feature, change_type)
        if self.meta_info[change_feature] != change_type:
            self.meta_info[change_feature] = change_type
            self._clear_preparation()

    def set_excluded_feature(self, exclude_lis):
        """Exclude exactly these columns (each once); an empty list includes all."""
        excluded = self._checked_exclusion(exclude_lis)
        if excluded != self.excluded_feature:
            self.excluded_feature = excluded
            self._clear_preparation()

    def metadata_unchanged(self, feature_type=None, feature_exclude=None):
        """Whether the inferred types with ``feature_type`` applied, and exactly ``feature_exclude``
        excluded, are the current metadata; a bad entry raises before anything changes."""
        types = dict(self._meta_info_init)
        for name, kind in (feature_type or {}).items():
            self._check_type_change(name, kind)
            types[name] = kind
        return types == self.meta_info and self._checked_exclusion(feature_exclude) == self.excluded_feature

    def summary(self):
        """The attribute tables and the shape, from the current types.

        Returns a dict: "Numerical" (name, n_missing, mean, std, min, median,
        max), "Categorical" (name, n_missing, n_unique, top, top_freq), one row
        per column of that type, excluded columns included; "Shape" the table's
        (rows, columns).
        """
        num_rows, cat_rows = [], []
        for name in self.columns:
            column = self.data[name]
            if self.meta_info[name] == NUMERICAL:
                values = to_numbers(column)
                # Missing as numbers: text read as no number (an empty text) is missing too, as the statistics
                # beside leave it out and the model scale fills it.
                absent = np.isnan(values)
                n_missing = int(absent.sum())
                values = values[~absent]
                stats = ([*_mean_and_std(values), float(values.min()), finite_median(values),
                          float(values.max())] if values.size else [np.nan] * 5)
                num_rows.append([name, n_missing] + stats)
            else:
                n_missing = int(column.isna().sum())
                present = column.dropna()
                if _mixes_kinds(present):
                    n_unique, top, freq = _mixed_level_counts(present)
                else:
                    if pd.api.types.is_float_dtype(present.dtype):
                        # -0.0 is the level 0.0 (one code on the model scale), though its text differs.
                        present = present + 0.0
                    counts = present.astype(str).value_counts(sort=True)
                    top = shown_level(counts.index[0]) if len(counts) else None
                    freq = int(counts.iloc[0]) if len(counts) else 0
                    n_unique = int(len(counts))
                cat_rows.append([name, n_missing, n_unique, top, freq])
        numerical = pd.DataFrame(num_rows, columns=["name", "n_missing", "mean", "std", "min",
                                                    "median", "max"])
        categorical = pd.DataFrame(cat_rows, columns=["name", "n_missing", "n_unique", "top",
                                                      "top_freq"])
        return {"Numerical": numerical, "Categorical": categorical, "Shape": self.data.shape}

    # ------------------------------------------------------------- preparation
    def _clear_preparation(self):
        # Types or exclusions changed: the split and the fitted preprocessing
        # belong to the old metadata, so the dataset needs a new preparation.
        self.target_name = None
        self.sample_weight_name = None
        self.task_type = None
        self.split_method = None
        self.test_ratio = None
        self.random_state = None
        self.spliter = None
        self._train_idx = None
        self._test_idx = None
        self.xt = None
        self.yt = None
        self.scoring = None
        self._codecs = None
        self._forget_model_scale()
        included = self.included_feature
        self.feature_names_user_select = included[:-1]
        self._set_features(included[:-1])

    def _set_features(self, names):
        self.feature_names = list(names)
        self.feature_types = [self.meta_info[n] for n in self.feature_names]
        self.cfeature_names = [n for n, t in zip(self.feature_names, self.feature_types)
                               if t == CATEGORICAL]
        self.nfeature_names = [n for n, t in zip(self.feature_names, self.feature_types)
                               if t == NUMERICAL]
        self.cfeature_index_list = [i for i, t in enumerate(self.feature_types)
                                    if t == CATEGORICAL]
        if self._codecs is not None:
            self.xt = FeatureTransformer(self._codecs, self.feature_names)

    @property
    def is_prepared(self):
        return self._train_idx is not None

    @property
    def predict_name(self):
        return None if self.target_name is None else self.target_name + "_predict"

    @property
    def train_idx(self):
        """Positions (into ``data_init``) of the training rows less the removed outliers."""
        if self._train_idx is None:
            return None
        return self._kept(self._train_idx, self.removed_idx)

    @property
    def test_idx(self):
        """Positions (into ``data_init``) of the test rows less the removed outliers."""
        if self._test_idx is None:
            return None
        return self._kept(self._test_idx, self.removed_idx)

    def _removed_flags(self, removed):
        flags = np.zeros(self.data.shape[0], dtype=bool)
        flags[removed] = True
        return flags

    def _kept(self, part, removed):
        """The positions of ``part`` not among ``removed``, in their order (a new array).

        One flag per row marks the removed ones: linear in the rows, where a set
        difference sorts or hashes the part.
        """
        if not removed.size:
            return part.copy()
        return part[~self._removed_flags(removed)[part]]

    def data_prepare(self, target_name=None, sample_weight_name=None, task_type=None,
                     test_ratio=0.2, split_method="random", random_state=0, train_idx=None,
                     test_idx=None):
        """Fix target, sample weight and task type, split the rows and fit the preprocessing.

        ``target_name`` None takes the last included column; ``task_type`` None
        follows the target's type (numerical: regression). Explicit
        ``train_idx`` and ``test_idx`` give the split method "manual".
        """
        included = self.included_feature
        n = self.data.shape[0]
        if target_name is None:
            target_name = included[-1]
        if not isinstance(target_name, str) or target_name not in self.meta_info:
            raise KelvraError("Unsupported value of target.")
        if sample_weight_name is not None and (not isinstance(sample_weight_name, str)
                                               or sample_weight_name not in self.meta_info):
            raise KelvraError("Unsupported value of sample_weight.")
        if sample_weight_name == target_name:
            raise KelvraError("sample_weight should differ from the target.")
        if task_type is None:
            task_type = "regression" if self.meta_info[target_name] == NUMERICAL \
                else "classification"
        if not isinstance(task_type, str) or task_type.lower() not in TASK_TYPES:
            raise KelvraError("task_type should be either classification or regression.")
        task_type = task_type.lower()
        if not _is_int(random_state):
            raise KelvraError("random_state should be int.")
        if not 0 <= random_state < 2 ** 32:
            raise KelvraError("random_state should be an integer from 0 to 4294967295.")
        random_state = int(random_state)
        if self._same_preparation(target_name, sample_weight_name, task_type, test_ratio,
                                  split_method, random_state, train_idx, test_idx):
            # A notebook cell run again: the same split would be drawn, and
            # what was built on it (selection, models) stays valid.
            return self

        features = [c for c in included if c not in (target_name, sample_weight_name)]
        if not features:
            raise KelvraError("At least one feature should be left besides the target.")
        if target_name + "_predict" in features:
            # The diagnostics show the prediction beside the features under this name.
            raise KelvraError(f'The feature "{target_name}_predict" clashes with the name of the prediction '
                              f'of target "{target_name}": rename or exclude it.')
        # The calls the refusals suggest keep the exclusions and the hand-set types held.
        set_types = {name: kind for name, kind in self.meta_info.items() if self._meta_info_init[name] != kind}
        _check_no_dates(self.data, features, self.excluded_feature, set_types)
        refused = identifier_refusal(self.data, self.meta_info, features, self.excluded_feature, set_types)
        if refused is not None:
            raise KelvraError(refused)
        for name in features:
            if self.meta_info[name] == NUMERICAL:
                values = to_numbers(self.data[name])
                if np.isinf(values).any():
                    raise KelvraError(f'The feature "{name}" holds infinite values: replace them (by a '
                                      "missing value, say) or exclude the feature.")
                if _span_overflows(values):
                    # The model scale divides by the span: an infinite one puts every value at 0, the largest at NaN.
                    raise KelvraError(f'The feature "{name}" spans more than the largest float (its largest value '
                                      "less its smallest is past 1.8e308), which the model scale cannot divide "
                                      "by: scale it down or exclude the feature.")

        target = self.data[target_name]
        if target.isna().any():
            count = int(target.isna().sum())
            raise KelvraError(f'The target "{target_name}" has {count:,} missing value{"s" if count > 1 else ""} '
                              f"(of {n:,} rows): drop {'those rows' if count > 1 else 'that row'} and load the "
                              f'table again, data_loader(data=table.dropna(subset=["{target_name}"])).')
        if task_type == "classification":
            # The classes are counted as the encoding tells them apart: pandas takes True for 1 (and
            # Decimal("1") for 1), which are two classes to the encoding. Only Python objects mix such types.
            counted = target.nunique()
            encoded = _sorted_categories(target.to_numpy(dtype=object)) if target.dtype == object else None
            if counted != 2 and encoded is not None and len(encoded) == 2:
                listed = ", ".join(shown_value(value, literal=True) for value in encoded)
                raise KelvraError(f'The target "{target_name}" holds 2 classes of different types, {listed}, '
                                  "which pandas counts as one: write each class one way (all as numbers, say) "
                                  "and load the table again.")
            if counted != 2:
                raise KelvraError("A classification target should have exactly two classes.")
            encoded = [0, 1] if encoded is None else encoded
            if len(encoded) != 2:
                listed = ", ".join(shown_value(value, literal=True) for value in encoded)
                raise KelvraError(f'The target "{target_name}" holds {len(encoded)} classes of different types, '
                                  f"{listed}, where pandas counts two: write each class one way (all as "
                                  "numbers, say) and load the table again.")
            classes = list(target.unique())
            if len({isinstance(value, str) for value in classes}) > 1:
                # The classes are coded in sorted order, and a text sorts with no number.
                raise KelvraError(f'The target "{target_name}" mixes a text class with another kind of value '
                                  f"({shown_value(classes[0], literal=True)} and "
                                  f"{shown_value(classes[1], literal=True)}): write both as texts (or both as "
                                  "numbers) and load the table again.")
        else:
            if _holds_dates(target):
                # Its numbers would be the stored ticks, in whatever unit the column was read in; no model
                # reads them either (the target pipeline takes no date).
                raise KelvraError(f'A regression target should be numerical: the target "{target_name}" holds '
                                  "dates or times. Load the table again with numbers in their place (days since a "
                                  "start, say).")
            try:
                numbers = to_numbers(target)
            except (ValueError, TypeError):
                raise KelvraError("A regression target should be numerical.") from None
            if not np.all(np.isfinite(numbers)):
                raise KelvraError("A regression target should be finite.")

        weights = np.ones(n)
        if sample_weight_name is not None:
            if _holds_dates(self.data[sample_weight_name]):
                # Read as numbers, dates are ticks since 1970 in the column's own unit: no weight of a row.
                raise KelvraError(f'sample_weight should be a numerical column: "{sample_weight_name}" holds '
                                  "dates or times.")
            try:
                weights = to_numbers(self.data[sample_weight_name])
            except (ValueError, TypeError):
                raise KelvraError("sample_weight should be a numerical column.") from None
            # "Not all 0" asks for a positive weight, not a positive sum: weights near the largest float
            # sum to inf (with an overflow warning) and are as valid as any.
            if not np.all(np.isfinite(weights)) or np.any(weights < 0) or not np.any(weights > 0):
                raise KelvraError("sample_weight should be finite, non-negative and not all 0.")

        if train_idx is not None or test_idx is not None:
            split_method, spliter = "manual", None
            train_pos = self._check_positions(train_idx, "train_idx")
            test_pos = self._check_positions(test_idx, "test_idx")
            if np.intersect1d(train_pos, test_pos).size:
                raise KelvraError("train_idx and test_idx should not share rows.")
        else:
            test_ratio = self._check_test_ratio(split_method, test_ratio)
            spliter = TrainTestSpliter(test_size=test_ratio, split_method=split_method,
                                       random_state=random_state)
            train_pos, test_pos = self._split(spliter, split_method, features, test_ratio)
        if train_pos.size == 0 or test_pos.size == 0:
            raise KelvraError("The split leaves the training or the test part empty.")
        removed = self.removed_idx
        if np.setdiff1d(train_pos, removed).size == 0 or np.setdiff1d(test_pos, removed).size == 0:
            raise KelvraError("The removed outliers leave the training or the test part empty.")

        codecs = fit_codecs(self.data[features], self.meta_info, self.normalize_strategy)
        yt = TargetTransformer(task_type).fit(target.to_numpy(dtype=object))

        # Everything is checked: commit the new state.
        from ..config import CLS_METRICS, REG_METRICS

        self.target_name = target_name
        self.sample_weight_name = sample_weight_name
        self.task_type = task_type
        self.split_method = split_method
        self.test_ratio = test_ratio
        self.random_state = random_state
        self.spliter = spliter
        self._train_idx = train_pos
        self._test_idx = test_pos
        self._codecs = codecs
        self._weights = weights
        self.yt = yt
        self.scoring = dict(REG_METRICS if task_type == "regression" else CLS_METRICS)
        self._forget_model_scale()
        self._prepared_table = self._data
        self.feature_names_user_select = list(features)
        self._set_features(features)
        return self

    def missing_fill_note(self):
        """What the preparation did with missing feature values, in words; None when there were none.

        Names each feature of the preparation with missing values, how many,
        and what the model scale puts in their place: the median of a
        numerical feature, a category of its own for a categorical one.
        """
        if self._codecs is None:
            return None
        parts = []
        for name in self.feature_names_user_select:
            codec = self._codecs[name]
            column = self.data[name]
            # A number feature's missing values are those its numbers lack (an empty text among them); a NumPy
            # number column lacks just those pandas marks.
            plain = isinstance(column.dtype, np.dtype) and column.dtype.kind in "iufb"
            as_text = codec.kind == NUMERICAL and not plain
            count = int(np.isnan(to_numbers(column)).sum() if as_text else column.isna().sum())
            if not count:
                continue
            if codec.kind != NUMERICAL:
                fill = "kept as a category of their own"
            elif count == self.data.shape[0]:
                fill = "filled with 0 (the column holds no value)"
            else:
                fill = f"filled with the column median {codec.fill_value_:.6g}"
            parts.append(f'"{name}" {count:,} {fill}')
        if not parts:
            return None
        return "Missing feature values: " + "; ".join(parts) + "."

    def _same_preparation(self, target_name, sample_weight_name, task_type, test_ratio,
                          split_method, random_state, train_idx, test_idx):
        """Whether these arguments ask again for the preparation the table already has."""
        if self._train_idx is None or getattr(self, "_prepared_table", None) is not self._data:
            return False
        if (target_name, sample_weight_name, task_type, random_state) != (
                self.target_name, self.sample_weight_name, self.task_type, self.random_state):
            return False
        if train_idx is not None or test_idx is not None:
            return (self.split_method == "manual" and _same_positions(train_idx, self._train_idx)
                    and _same_positions(test_idx, self._test_idx))
        if split_method != self.split_method:
            return False
        try:
            return self._check_test_ratio(split_method, test_ratio) == self.test_ratio
        except KelvraError:
            return False  # the full checks say what is wrong

    def _check_positions(self, idx, name):
        if idx is None:
            raise KelvraError("train_idx and test_idx should be given together.")
        values = np.asarray(idx)
        if values.ndim != 1 or values.size == 0 or not (
                np.issubdtype(values.dtype, np.integer) and values.dtype != bool):
            raise KelvraError(f"{name} should be a non-empty 1-D array of integers.")
        if values.min() < 0 or values.max() >= self.data.shape[0]:
            raise KelvraError(f"{name} has positions outside the data.")
        if np.unique(values).size != values.size:
            raise KelvraError(f"{name} has repeated positions.")
        return values.astype(np.int64)

    @staticmethod
    def _check_test_ratio(split_method, test_ratio):
        if split_method not in SPLIT_METHODS:
            raise KelvraError("Unsupported value of split_method.")
        if split_method == "kmeans":
            message = "test_ratio should be a list of float (0 to 1) as split_method is kmeans."
            if isinstance(test_ratio, (str, bytes)) or not hasattr(test_ratio, "__len__"):
                raise KelvraError(message)
            ratios = list(test_ratio)
            if not ratios or not all(_is_real(r) and 0 <= r <= 1 for r in ratios):
                raise KelvraError(message)
            return [float(r) for r in ratios]
        if not _is_real(test_ratio) or not 0 < test_ratio < 1:
            raise KelvraError("test_ratio should be float (0 to 1).")
        return float(test_ratio)

    def _split(self, spliter, split_method, features, test_ratio):
        n = self.data.shape[0]
        if split_method == "kmeans":
            X = self.get_numeric_data()
            if X.shape[1] == 0:
                raise KelvraError("The kmeans split needs at least one numerical column.")
            if len(test_ratio) > n:
                raise KelvraError("The kmeans split needs more rows than clusters.")
        elif split_method == "outer-sample":
            # Distances need numbers: the features on the model scale.
            codecs = fit_codecs(self.data[features], self.meta_info, self.normalize_strategy)
            X = FeatureTransformer(codecs, features).transform(self.data[features])
        else:
            X = self.data[features]
        if split_method == "random" and int(np.ceil(test_ratio * n)) >= n:
            raise KelvraError("The split leaves the training or the test part empty.")
        parts = spliter.split(X, idx=np.arange(n))
        return np.asarray(parts[-2], dtype=np.int64), np.asarray(parts[-1], dtype=np.int64)

    def _require_prepared(self):
        if self._train_idx is None:
            raise KelvraError(NEED_PREPARE)

    # --------------------------------------------------- data for the pipelines
    def _positions(self, idx):
        return np.arange(self.data.shape[0]) if idx is None else np.asarray(idx, dtype=np.int64)

    def get_raw_x(self, idx=None):
        """The raw feature columns (``feature_names`` order) of the rows at ``idx`` (all rows when None)."""
        return self.data[self.feature_names].iloc[self._positions(idx)]

    def get_x(self, idx=None):
        """The features on the model scale (float64, ``feature_names`` order) of the rows at ``idx``."""
        return self.model_matrix()[self._positions(idx)]

    # ------------------------------------------------- cached model-scale data
    def _forget_model_scale(self, rows_only=False):
        # Called on every change of the table, the types, the exclusions, the
        # preparation (split, codecs) or the removed rows. The token tells
        # holders of derived arrays (a pipeline's predictions) that theirs are stale;
        # the values token, that each row's values stayed as they were (only the
        # rows in use changed), so that what was derived row by row still holds.
        self.model_scale_token = object()
        self._raw_part_rows = None
        if not rows_only or not hasattr(self, "model_values_token"):
            self.model_values_token = object()
        if rows_only:
            self._model_cache.drop(keep=lambda key: key[0] in ("x", "y"))
        else:
            self._model_cache.drop()

    def _feature_list(self, feature_names):
        names = tuple(self.feature_names if feature_names is None else feature_names)
        unknown = [name for name in names if name not in self._codecs]
        if unknown:
            raise KelvraError(f"{shown_value(unknown[0])} is not a feature of the data.")
        return names

    def model_matrix(self, feature_names=None):
        """The model-scale matrix of every row of the table, read-only.

        ``feature_names`` (default: the current features) fixes the columns and
        their order. Computed once per preparation and feature list.
        """
        self._require_prepared()
        names = self._feature_list(feature_names)

        def build():
            # A new array that only the cache holds: frozen itself, so that a model may keep it without a copy.
            return frozen_in_place(FeatureTransformer(self._codecs, names).transform(self.data[list(names)]))

        return self._model_cache.get(("x", names), build)

    def _model_target(self):
        return self._model_cache.get(("y",), lambda: self.yt.transform(self.data[self.target_name].to_numpy()))

    def part_positions(self, part):
        """Positions (into ``data_init``) of the "train", "test" or "all" rows, read-only.

        "all" is the training and the test rows in the table's order; removed
        outliers are left out of each.
        """
        self._require_prepared()
        if part not in ROW_PARTS:
            raise KelvraError("part should be train, test or all.")

        def build():
            if part == "train":
                return self.train_idx
            if part == "test":
                return self.test_idx
            return np.sort(np.concatenate([self.train_idx, self.test_idx])).astype(np.int64)

        return self._model_cache.get(("rows", part), build)

    def part_offsets(self, part):
        """Places of the "train", "test" or "all" rows within the "all" rows, read-only.

        ``part_positions("all")[part_offsets(part)]`` equals ``part_positions(part)``:
        arrays over all rows (the model-scale matrix, the predictions) give a
        part's rows by these offsets.
        """
        positions = self.part_positions(part)

        def build():
            everything = self.part_positions("all")
            if part == "all":
                return np.arange(everything.shape[0], dtype=np.int64)
            # One scatter and one gather over the table instead of a binary
            # search per row: the parts of a split are disjoint and "all" is sorted.
            place = np.zeros(everything[-1] + 1 if everything.shape[0] else 0, dtype=np.int64)
            place[everything] = np.arange(everything.shape[0], dtype=np.int64)
            return place[positions]

        return self._model_cache.get(("offsets", part), build)

    def model_part(self, part, feature_names=None, own_rows=False):
        """(X, y, sample_weight) of the "train", "test" or "all" rows on the model scale, read-only.

        X has the columns of ``feature_names`` (default: the current features);
        sample_weight is None when the data have no weight column. X is taken
        from the model-scale matrix of every row, built for it, unless
        ``own_rows`` and that matrix is not held: then only the part's rows
        are transformed (for a reader that needs no other rows).
        """
        positions = self.part_positions(part)
        names = self._feature_list(feature_names)
        whole = positions.shape[0] == self.data.shape[0]  # positions are sorted and unique in "all"

        def build():
            if whole and part == "all":
                return self.model_matrix(names)
            matrix = self._model_cache.held(("x", names)) if own_rows else self.model_matrix(names)
            if matrix is not None:
                return frozen_in_place(matrix[positions])
            # Each value is transformed on its own: the rows are those the whole matrix would give.
            return frozen_in_place(FeatureTransformer(self._codecs, names).transform_rows(self.data, positions))

        x = self._model_cache.get(("x-part", names, part), build)
        return (x, *self.model_targets(part))

    def held_model_part(self, part, feature_names=None):
        """The model-scale rows of a part as ``model_part`` gives them, when they are held already; else None
        (nothing is built)."""
        names = self._feature_list(feature_names)
        held = self._model_cache.held(("x-part", names, part))
        if held is None and part == "all" and self.part_positions("all").shape[0] == self.data.shape[0]:
            # Every row in use: the part is the whole matrix.
            held = self._model_cache.held(("x", names))
        return held

    def derived_arrays(self, key, build):
        """Arrays derived from the prepared data (a tuple of them, read-only), built by ``build()`` once per state
        of the data: forgotten with the model-scale arrays on any change of the table, the preparation or the
        rows in use. ``key`` (a tuple) names what was derived, and from what."""
        self._require_prepared()
        return self._model_cache.get(("derived",) + tuple(key), build)

    def held_model_matrix(self, feature_names=None):
        """The model-scale matrix of every row as ``model_matrix`` gives it, when it is held already; else None
        (nothing is built)."""
        return self._model_cache.held(("x", self._feature_list(feature_names)))

    def model_rows(self, positions, feature_names=None, dtype="float64", order="C"):
        """The model-scale rows at ``positions`` (into ``data_init``), a new array in ``dtype``.

        The values of ``model_matrix(feature_names)[positions]``: gathered from that matrix when it is held,
        else transformed from the table's columns (each value is transformed on its own, so the bits are the
        same). Nothing is kept: a reader of a few rows at a time, or of the rows in its own precision,
        builds no matrix of every row.
        """
        self._require_prepared()
        names = self._feature_list(feature_names)
        positions = np.asarray(positions, dtype=np.int64)
        matrix = self._model_cache.held(("x", names))
        if matrix is not None:
            return rows_in_dtype(matrix, positions, dtype, order=order)
        return FeatureTransformer(self._codecs, names).transform_rows(self.data, positions, dtype=dtype,
                                                                       order=order)

    def model_column(self, name, positions):
        """Feature ``name`` of the rows at ``positions`` (into ``data_init``) on the model scale, a new 1-D float64
        array: the values of ``model_rows(positions, [name])[:, 0]``, taken from the model-scale matrix when it is
        held, else the table's whole column put on the model scale and then gathered (each value is transformed
        on its own, so the bits are the same; a gather of plain numbers costs less than one of the table's)."""
        self._require_prepared()
        (name,) = self._feature_list([name])
        positions = np.asarray(positions, dtype=np.int64)
        matrix = self._model_cache.held(("x", self._feature_list(None)))
        if matrix is not None:
            return np.asarray(matrix[positions, self._feature_list(None).index(name)], dtype=np.float64)
        return np.asarray(self._codecs[name].transform(self.data[name]), dtype=np.float64)[positions]

    def number_scaling(self, name):
        """(raw, fill, low, scale) of a number feature whose model scale is ``(np.where(np.isnan(raw), fill, raw)
        - low) / scale`` of its raw numbers (``raw``: the table's whole column as float64, NaN where missing), as
        its codec computes it; None for any other feature."""
        self._require_prepared()
        (name,) = self._feature_list([name])
        return number_scaling(self._codecs[name], self.data[name])

    def model_targets(self, part):
        """(y, sample_weight) of the "train", "test" or "all" rows, as ``model_part`` gives them, read-only;
        the feature matrix is left unbuilt."""
        positions = self.part_positions(part)
        y = self._model_cache.get(("y-part", part), lambda: self._model_target()[positions])
        weights = None
        if self.sample_weight_name is not None:
            weights = self._model_cache.get(("w-part", part), lambda: self._weights[positions])
        return y, weights

    def get_raw_y(self, idx=None):
        """The raw target values of the rows at ``idx``."""
        self._require_prepared()
        return self.data[self.target_name].to_numpy()[self._positions(idx)]

    def get_y(self, idx=None):
        """The target on the model scale (0.0/1.0 for classification) of the rows at ``idx``."""
        self._require_prepared()
        return self._model_target()[self._positions(idx)]

    def get_sample_weight(self, idx=None):
        """The sample weights of the rows at ``idx`` (ones when the data has no weight column)."""
        self._require_prepared()
        return self._weights[self._positions(idx)].copy()

    def _target_classes(self):
        """The classification target's labels in code order; None before preparation or for a regression."""
        if self.task_type != "classification" or self.yt is None:
            return None
        return getattr(self.yt, "classes_", None)

    def class_name(self, code):
        """Class ``code`` (0 or 1) named with the label the target holds for it: ``1 ("Yes")``."""
        return class_name(self._target_classes(), code)

    def class_code(self, value):
        """The class code (0 or 1) of ``value``, given as a code or as a label of the target; None otherwise."""
        return class_code(self._target_classes(), value)

    def class_choices(self):
        """The values an option asking for a class takes: 0, 1 and the target's labels that are not codes."""
        return class_choices(self._target_classes())

    def labels_of(self, positions):
        """The caller's row labels (an Index) of the rows at ``positions``."""
        return self.row_labels[np.asarray(positions, dtype=np.int64)]

    def get_raw_rows(self, idx):
        """All raw columns of the rows at ``idx``, renumbered 0..k-1."""
        return self.data.iloc[self._positions(idx)].reset_index(drop=True)

    def raw_part_rows(self, part):
        """``get_raw_rows(part_positions(part))``, gathered once while the table, its preparation and the rows in
        use stay as they are: every fairness service of the session sets its study up on the test rows, each
        gathering them again otherwise. Each call gives a shallow copy of its own, which pandas copies on
        write: the rows held stay as gathered whatever a caller writes."""
        positions = self.part_positions(part)
        held = self.__dict__.get("_raw_part_rows")
        if held is None or held[0] is not self.model_scale_token or held[1] != part or held[2] is not self.data:
            held = (self.model_scale_token, part, self.data, self.get_raw_rows(positions))
            self._raw_part_rows = held
        return held[3].copy(deep=False)

    def transform_original(self, feature_name, values):
        """Model-scale values of a feature or the target back on the raw scale.

        Returns (values, kind): kind is "target" for the target, otherwise the
        feature's type, "categorical" (values are the category labels) or
        "numerical".
        """
        self._require_prepared()
        values = np.asarray(values)
        if feature_name == self.target_name:
            return self.yt.inverse_transform(values.astype("float64")), "target"
        if self._codecs is None or feature_name not in self._codecs:
            raise KelvraError(f"{shown_value(feature_name)} is not a feature of the data.")
        codec = self._codecs[feature_name]
        return codec.inverse_transform(values.astype("float64")).reshape(values.shape), codec.kind

    # ---------------------------------------------------------------- outliers
    def update_outlier(self, positions):
        """Remove exactly the rows at these positions (into ``data_init``); [] restores all.

        Returns a ``TestResult`` whose message says the rows left out now, or
        the rows restored.
        """
        from ..utils.results import TestResult

        values = np.asarray(positions if positions is not None else [])
        rows = self.data.shape[0]
        if values.size == 0:
            restored = self.removed_idx.size
            if restored:
                self.removed_idx = np.array([], dtype=int)
                self._forget_model_scale(rows_only=True)
            # A manual split may leave rows in neither part: those are never in use.
            split = rows if self._train_idx is None else self._train_idx.size + self._test_idx.size
            every = f"all {rows} rows" if split == rows else f"all {split} rows of the split (of the {rows})"
            said = (f"Restored the {restored} row{'s' if restored != 1 else ''} left out as outliers; {every} "
                    "are in use again." if restored else f"No row was left out as an outlier; {every} are in use.")
            return TestResult(msg=said, msg_type="info")
        if values.ndim != 1 or not np.issubdtype(values.dtype, np.integer) or values.dtype == bool:
            raise KelvraError("Outlier positions should be a 1-D array of integers.")
        if values.min() < 0 or values.max() >= self.data.shape[0]:
            raise KelvraError("Outlier positions should be rows of the data.")
        # Sorted and each once, by a sort: numpy's unique hashes the values first, several times slower.
        removed = np.sort(values.astype(int))
        removed = removed[np.concatenate(([True], removed[1:] != removed[:-1]))]
        # Each part's positions are distinct: fewer removed rows than a part holds cannot empty it, and
        # the check then reads neither part.
        if self._train_idx is not None and removed.size >= min(self._train_idx.size, self._test_idx.size):
            flags = self._removed_flags(removed)
            if flags[self._train_idx].all() or flags[self._test_idx].all():
                raise KelvraError("Removing these rows leaves the training or the test part empty.")
        if not np.array_equal(removed, self.removed_idx):
            self.removed_idx = removed
            self._forget_model_scale(rows_only=True)
        return TestResult(msg=f"{removed.size} of the {rows} rows are left out as outliers now; to restore every "
                              "row: update_outlier([]).", msg_type="info")

    # ------------------------------------------------------- feature selection
    def apply_feature_select(self, selected_features):
        """Use exactly these features (kept in the dataset's order) from now on."""
        self._require_prepared()
        if isinstance(selected_features, str) or not hasattr(selected_features, "__iter__"):
            raise KelvraError("selected_features should be a list.")
        chosen = list(selected_features)
        if not chosen:
            raise KelvraError("selected_features should name at least one feature: model training "
                              "requires one.")
        allowed = self.feature_names_user_select
        unknown = [name for name in chosen if name not in allowed]
        if unknown:
            raise KelvraError(f"{shown_value(unknown[0])} is not a feature of the prepared data.")
        chosen = set(chosen)
        self._set_features([name for name in allowed if name in chosen])

    def _selection_data(self, method=None):
        self._require_prepared()
        candidates = self.feature_names_user_select
        idx = self.train_idx
        weights = self._weights[idx]
        # A row of weight 0 counts for nothing (it sways no weighted score): with every training row at 0,
        # no method has a row to select on.
        if self.sample_weight_name is not None and not np.any(weights > 0):
            raise KelvraError("The training rows all weigh 0: there is nothing to select features on.")
        X = self.model_matrix(candidates)[idx]
        y = _plain_unit(self._model_target()[idx])
        # A target of one value on the rows that count (outliers removed after the split can leave one class)
        # depends on no feature: each score was 0 or NaN (the boosted model of "pfi" refused one class in its
        # own words), and the answer asked for another threshold.
        counted = np.unique(np.asarray(y)[weights > 0] if self.sample_weight_name is not None else y)
        if len(counted) == 1:
            held = (f"a single class ({self.class_name(counted[0])})" if self.task_type == "classification"
                    else f"one target value ({counted[0]:g})")
            asked = "feature selection" if method is None else f'feature selection by "{method}"'
            raise KelvraError(f"The training rows in use hold {held}: {asked} needs a target that varies.")
        return candidates, X, y, weights

    def _categorical_flags(self, names):
        return [self._codecs[name].kind == CATEGORICAL for name in names]

    def feature_selection_pfi(self, threshold=None, n_repeats=5):
        """Permutation importance of an xgboost model; keep the top features up to a share.

        ``threshold`` (default 0.99) is the cumulative share of the importance
        that the kept features cover.
        """
        from .selection import select_by_pfi

        names, X, y, w = self._selection_data("pfi")
        threshold = 0.99 if threshold is None else _check_threshold(threshold, 0, 1)
        return select_by_pfi(names, X, y, w, threshold, self.task_type, self.random_state,
                             n_repeats=n_repeats)

    def feature_selection_corr(self, threshold=None, algorithm="pearson"):
        """Weighted correlation with the target; keep |r| >= threshold (default 0.1)."""
        from .selection import select_by_correlation

        if algorithm not in ("pearson", "spearman"):
            raise KelvraError("Unsupported value of corr_algorithm.")
        names, X, y, w = self._selection_data("cor")
        threshold = 0.1 if threshold is None else _check_threshold(threshold, 0, 1)
        return select_by_correlation(names, X, y, w, threshold, algorithm,
                                     categorical=self._categorical_flags(names))

    def feature_selection_distcorr(self, threshold=None):
        """Distance correlation with the target; keep dCor >= threshold (default 0.1)."""
        from .selection import select_by_distance_correlation

        names, X, y, w = self._selection_data("dcor")
        threshold = 0.1 if threshold is None else _check_threshold(threshold, 0, 1)
        return select_by_distance_correlation(names, X, y, threshold, sample_weight=w,
                                              categorical=self._categorical_flags(names))

    def feature_selection_rcit(self, threshold=None, pre_mbset=None, rcit_numf=100, rcit_k=2):
        """Markov-blanket search with randomized conditional independence tests.

        ``threshold`` (default 1e-6) is the p-value at or below which a feature
        counts as dependent on the target; ``pre_mbset`` the starting blanket;
        ``rcit_numf`` the random features of the conditioning set; ``rcit_k``
        the number of forward phases. The tests count the training rows of
        positive weight, each once.
        """
        from .selection import select_by_rcit

        names, X, y, w = self._selection_data("rcit")
        # The test counts rows, not weights; a row of weight 0, which sways no other method, is not one of them.
        counted = w > 0
        if not counted.all():
            X, y = X[counted], y[counted]
        threshold = 1e-6 if threshold is None else _check_threshold(threshold, 0, 1)
        pre_mbset = [] if pre_mbset is None else list(pre_mbset)
        unknown = [name for name in pre_mbset if name not in names]
        if unknown:
            raise KelvraError("Elements in preset should be within %s." % names)
        if not _is_int(rcit_numf) or rcit_numf < 1:
            raise KelvraError("kernel_size should be a positive int.")
        if not _is_int(rcit_k) or rcit_k < 1:
            raise KelvraError("n_forward_phase should be a positive int.")
        return select_by_rcit(names, X, y, threshold, pre_mbset, int(rcit_numf), int(rcit_k),
                              self.random_state)


def _check_threshold(threshold, low, high):
    if not _is_real(threshold) or not np.isfinite(threshold) or not low <= threshold <= high:
        raise KelvraError(f"threshold should be a number from {low} to {high}.")
    return float(threshold)


__all__ = ["DataSet"]
