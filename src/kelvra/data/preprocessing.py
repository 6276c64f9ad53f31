"""Per-column preprocessing of the dataset object: the model scale and back.

Every column gets one codec fitted on all rows of the raw table, so a value
seen only in the test rows still has a code:

- a numerical column is read as numbers, missing values take the column
  median, and min-max scaling maps it to [0, 1];
- a categorical column is ordinal-encoded: each distinct value (missing
  values form one category of their own) gets the integer code of its place in
  the sorted list of values. Codes are not scaled, so a model can read them as
  category indices and the original labels are found by code.

`FeatureTransformer` (the dataset's ``xt``) applies the codecs of the current
feature list; `TargetTransformer` (the dataset's ``yt``) encodes the target.
"""

import numpy as np
import pandas as pd
from sklearn.pipeline import FeatureUnion, Pipeline
from sklearn.preprocessing import FunctionTransformer, OrdinalEncoder

from .._core import made_cells as _scaling_engine
from ..exceptions import KelvraError
from ..utils.memory import mapped_empty
from ..utils.validation import shown_value

NUMERICAL = "numerical"
CATEGORICAL = "categorical"


# dtype kinds read as numbers without a detour through Python objects.
_NUMBER_KINDS = "iufb"


def to_numbers(values):
    """Column values as a new float64 array; raises ValueError when a value is not a number.

    A Series, an Index or an array of a numeric dtype is converted directly;
    anything else (text, mixed objects) is parsed value by value by pandas.
    """
    if isinstance(values, (pd.Series, pd.Index)):
        if isinstance(values.dtype, np.dtype) and values.dtype.kind in _NUMBER_KINDS:
            # A NumPy dtype holds no missing marker: its values cast once (the na_value path checks every
            # cell for one and copies twice).
            return values.to_numpy().astype("float64").ravel()
        if values.dtype.kind in _NUMBER_KINDS and not isinstance(values.dtype, pd.CategoricalDtype):
            return np.array(values.to_numpy(dtype="float64", na_value=np.nan), dtype="float64").ravel()
        values = values.to_numpy(dtype=object)
    array = np.asarray(values)
    if array.dtype.kind in _NUMBER_KINDS:
        return array.astype("float64").ravel()
    series = pd.Series(np.asarray(array, dtype=object).ravel())
    return pd.to_numeric(series, errors="raise").to_numpy(dtype="float64", na_value=np.nan)


def finite_median(values):
    """``np.median`` of float64 values (at least one, none missing): where the mean of the two middle values
    overflows (both finite, past half the largest float), the sum of their halves, which does not."""
    with np.errstate(over="ignore", invalid="ignore"):  # an overflow is taken up below
        median = float(np.median(values))
    if np.isfinite(median):
        return median
    middle = [(values.size - 1) // 2, values.size // 2]
    lower, upper = np.partition(values, middle)[middle]
    return float(lower / 2 + upper / 2)


def number_scaling(codec, column):
    """(raw, fill, low, scale) of the table's ``column`` of a number feature whose ``codec`` puts it on the model
    scale as ``(np.where(np.isnan(raw), fill, raw) - low) / scale`` (``raw``: the column's numbers as float64, NaN
    where missing, a view of a float64 column); None for a codec that computes it otherwise. A reader that puts
    the column on the model scale on the way (an engine) then makes no copy of it."""
    if codec.kind != NUMERICAL or type(codec).transform is not ColumnCodec.transform:
        return None
    raw = column.to_numpy() if column.dtype == np.float64 else to_numbers(column)
    return raw, codec.fill_value_, codec.min_, codec.scale_


def plain_numbers(codec, column):
    """Whether ``codec`` puts ``column`` on the model scale by ``number_scaling``'s arithmetic and the column's
    numbers are its NumPy values as they are (a NumPy number dtype: no missing marker to read)."""
    return _plain_number_dtype(codec, column.dtype)


def _plain_number_dtype(codec, dtype):
    """``plain_numbers`` of a column of ``dtype``."""
    return (codec.kind == NUMERICAL and type(codec).transform is ColumnCodec.transform
            and isinstance(dtype, np.dtype) and dtype.kind in _NUMBER_KINDS)


def _arrow_text(values):
    """The Arrow array of a text Series or Index held by pyarrow; None for any other storage."""
    if getattr(values.dtype, "storage", None) != "pyarrow":
        return None
    import pyarrow as pa  # present: pandas holds the text in it

    arrow = values.array.__arrow_array__()
    return arrow if pa.types.is_string(arrow.type) or pa.types.is_large_string(arrow.type) else None


def _is_missing(values):
    return pd.isna(pd.Series(np.asarray(values, dtype=object).ravel())).to_numpy()


def _sorted_categories(values):
    raw = np.asarray(values, dtype=object).ravel()
    present = raw[~_is_missing(raw)]
    # pandas' hashing takes True for 1 and Decimal("1") for 1, which the
    # category keys tell apart: distinct values are found per type and kept
    # once per key, so that every value of the column has a code.
    types = np.fromiter(map(type, present), dtype=object, count=present.size)
    type_codes, kinds = pd.factorize(types)
    distinct = {}
    for t in range(len(kinds)):
        for value in pd.unique(present[type_codes == t]):
            distinct.setdefault(_key(value), value)
    present = list(distinct.values())
    # Values that sort alike ("01", "1" and "1.0" are all the number 1; 1 and "1" print alike) are put in
    # the order of their text, then of their type: in the order the rows came in, the codes, and with them
    # the models fitted on them and the GLM's reference level, would follow the row that comes first.
    try:
        numeric = pd.to_numeric(pd.Series(present), errors="raise")
        keys = [numeric.to_numpy(dtype="float64")]
    except (ValueError, TypeError):
        keys = [np.array([str(v) for v in present], dtype=object)]
    if len(pd.unique(keys[0])) < len(present):
        # Places, not the values: np.unique puts NaN (a text "nan" read as a number) last, as argsort does.
        keys = [_ranks([type(v).__name__ for v in present]), _ranks([str(v) for v in present]), _ranks(keys[0])]
        order = np.lexsort(keys)
    else:
        order = np.argsort(keys[0], kind="stable")
    return [present[i] for i in order]


def _ranks(values):
    """The place of each value among the distinct values sorted (equal values share one)."""
    values = np.asarray(values, dtype=object) if isinstance(values, list) else values
    return np.unique(values, return_inverse=True)[1].ravel()


def level_order(column):
    """The levels of an ordered pandas categorical, in its own order; None for any other column."""
    dtype = getattr(column, "dtype", None)
    if isinstance(dtype, pd.CategoricalDtype) and dtype.ordered:
        return list(dtype.categories)
    return None


class ColumnCodec:
    """The fitted mapping of one raw column to the model scale and back."""

    def __init__(self, name, kind, normalize_strategy="minmax"):
        self.name = name
        self.kind = kind
        self.normalize_strategy = normalize_strategy

    def fit(self, values, order=None):
        """Fit the mapping on a column's values.

        ``order``: the levels of an ordered category in their own order; the
        levels present are then coded in that order (else ascending).
        """
        if self.kind == NUMERICAL:
            numbers = to_numbers(values)
            finite = numbers[np.isfinite(numbers)]
            self.fill_value_ = finite_median(finite) if finite.size else 0.0
            numbers = np.where(np.isfinite(numbers), numbers, self.fill_value_)
            self.min_ = float(numbers.min()) if numbers.size else 0.0
            data_range = float(numbers.max()) - self.min_ if numbers.size else 0.0
            # A constant column maps to 0, as scikit-learn's MinMaxScaler does.
            self.scale_ = data_range if data_range > 0 else 1.0
        else:
            self.categories_ = _sorted_categories(values)
            if order is not None:
                present = {_key(value) for value in self.categories_}
                self.categories_ = [value for value in order if _key(value) in present]
            self.has_missing_ = bool(_is_missing(values).any())
            self._codes = {}
            for code, value in enumerate(self.categories_):
                self._codes[_key(value)] = code
            self._number_table = None
        return self

    def _numbers_and_codes(self):
        """The categories that are numbers, as a sorted float64 array, and their codes."""
        if getattr(self, "_number_table", None) is None:
            pairs = sorted((key[1], code) for key, code in self._codes.items() if key[0] == "n")
            self._number_table = (np.array([p[0] for p in pairs], dtype="float64"),
                                  np.array([p[1] for p in pairs], dtype="float64"))
        return self._number_table

    @property
    def labels_(self):
        """Category label of each code (the missing category last, as NaN)."""
        if self.kind == NUMERICAL:
            return None
        return list(self.categories_) + ([np.nan] if self.has_missing_ else [])

    def transform(self, values):
        if self.kind == NUMERICAL:
            numbers = to_numbers(values)
            numbers = np.where(np.isnan(numbers), self.fill_value_, numbers)
            return (numbers - self.min_) / self.scale_
        if isinstance(values, (pd.Series, pd.Index)):
            if values.dtype.kind in "iuf" and not isinstance(values.dtype, pd.CategoricalDtype):
                return self._codes_of_numbers(values.to_numpy(dtype="float64", na_value=np.nan))
            if isinstance(values.dtype, pd.StringDtype):
                return self._codes_of_text(values)
            values = values.to_numpy(dtype=object)
        raw = np.asarray(values).ravel()
        if raw.dtype.kind in "iuf":
            return self._codes_of_numbers(raw.astype("float64"))
        return self._codes_of_objects(raw.astype(object, copy=False))

    @property
    def _missing_code(self):
        return float(len(self.categories_)) if self.has_missing_ else np.nan

    def _codes_of_numbers(self, numbers):
        # Numbers are keyed by their float value: one sorted look-up for the column.
        keys, codes = self._numbers_and_codes()
        out = np.full(numbers.shape[0], np.nan)
        if keys.size:
            place = np.minimum(np.searchsorted(keys, numbers), keys.size - 1)
            found = keys[place] == numbers
            out[found] = codes[place[found]]
        # A value never seen in the fitted table keeps NaN: it has no code.
        out[np.isnan(numbers)] = self._missing_code
        return out

    def _codes_of_text(self, values):
        # A text column holds text only: its distinct values are looked up once, and no Python object is
        # made per cell (a million cells: a tenth of the time).
        arrow = _arrow_text(values)
        if arrow is not None:
            return self._codes_of_arrow_text(arrow, values)
        value_codes, distinct = pd.factorize(values)
        lookup = np.array([self._codes.get(_key(v), np.nan) for v in distinct] + [self._missing_code],
                          dtype="float64")
        return lookup[value_codes]  # a missing cell (-1) takes the missing code

    def _codes_of_arrow_text(self, arrow, values):
        # Each cell's place among the categories that are text, found by Arrow's hash lookup in one pass (half
        # the time of factorizing the column first): the same codes, a text no category holds NaN.
        import pyarrow as pa
        import pyarrow.compute as pc

        known = [(key[1], code) for key, code in self._codes.items() if key[0] == "o" and isinstance(key[1], str)]
        value_set = pa.array([text for text, _ in known], type=arrow.type)
        place = pc.fill_null(pc.index_in(arrow, value_set=value_set), -1).to_numpy()
        lookup = np.array([code for _, code in known] + [np.nan], dtype="float64")
        out = lookup.take(place)  # -1, a text no category holds or a missing cell: the NaN last
        if arrow.null_count:
            out[np.asarray(values.isna(), dtype=bool)] = self._missing_code
        return out

    def _codes_of_objects(self, raw):
        missing = pd.isna(raw)
        out = np.full(raw.shape[0], np.nan)
        out[missing] = self._missing_code
        present = np.flatnonzero(~missing)
        if not present.size:
            return out
        # pandas' hashing takes True for 1 and Decimal("1") for 1, which the
        # category keys tell apart: values are grouped by type first, and each
        # group's distinct values are looked up once.
        types = np.fromiter(map(type, raw[present]), dtype=object, count=present.size)
        type_codes, kinds = pd.factorize(types)
        for t in range(len(kinds)):
            rows = present if len(kinds) == 1 else present[type_codes == t]
            value_codes, distinct = pd.factorize(raw[rows])
            lookup = np.array([self._codes.get(_key(v), np.nan) for v in distinct] + [self._missing_code],
                              dtype="float64")
            out[rows] = lookup[value_codes]
        return out

    def inverse_transform(self, values):
        values = np.asarray(values, dtype="float64").ravel()
        if self.kind == NUMERICAL:
            return values * self.scale_ + self.min_
        labels = self.labels_
        codes = np.clip(np.rint(np.nan_to_num(values, nan=0.0)), 0, len(labels) - 1).astype(int)
        return np.array([labels[c] for c in codes], dtype=object)


def _key(value):
    # Category keys compare numbers by value (1 == 1.0) and text as text.
    if isinstance(value, (bool, np.bool_)):
        return ("b", bool(value))
    if isinstance(value, (int, float, np.integer, np.floating)):
        return ("n", float(value))
    return ("o", value)


def fit_codecs(frame, meta_info, normalize_strategy="minmax"):
    """One fitted codec per column of the frame, keyed by column name."""
    codecs = {}
    for name in frame.columns:
        column = frame[name]
        values = column if meta_info[name] == NUMERICAL else column.to_numpy(dtype=object)
        codecs[name] = ColumnCodec(name, meta_info[name], normalize_strategy).fit(values, level_order(column))
    return codecs


class FeatureTransformer:
    """The dataset's fitted feature preprocessing (``xt``) over a feature list.

    ``transform`` takes the raw feature matrix (columns in ``feature_names``
    order, any dtype, object included) and returns float64 values on the model
    scale, one column per feature.
    """

    def __init__(self, codecs, feature_names):
        self.codecs = codecs
        self.feature_names = list(feature_names)
        self.feature_types = [codecs[name].kind for name in self.feature_names]
        self.n_features_in_ = len(self.feature_names)

    def _codec(self, feature_name):
        if feature_name not in self.codecs:
            raise KelvraError(f"{shown_value(feature_name)} is not a feature of the data.")
        return self.codecs[feature_name]

    def transform(self, X):
        # Column by column in the column's own dtype: numbers never pass
        # through Python objects.
        if isinstance(X, pd.DataFrame):
            if X.shape[1] != self.n_features_in_:
                raise KelvraError(f"The feature matrix should have {self.n_features_in_} columns.")
            columns = [X.iloc[:, j] for j in range(X.shape[1])]
            n_rows = X.shape[0]
        else:
            X = np.asarray(X)
            if X.dtype.kind not in _NUMBER_KINDS:
                X = X.astype(object, copy=False)
            if X.ndim != 2 or X.shape[1] != self.n_features_in_:
                raise KelvraError(f"The feature matrix should have {self.n_features_in_} columns.")
            columns = [X[:, j] for j in range(X.shape[1])]
            n_rows = X.shape[0]
        out = np.empty((n_rows, self.n_features_in_), dtype="float64")
        # A table's number columns are put on the model scale by the engine, all of them a tile of rows at a
        # time (the codec's arithmetic, the same bits): written one by one, each column would write a cache line
        # of every row of the matrix.
        scaled = []
        for j, name in enumerate(self.feature_names):
            codec = self.codecs[name]
            scaling = number_scaling(codec, columns[j]) if isinstance(X, pd.DataFrame) else None
            if scaling is None or not all(isinstance(v, (float, np.floating)) for v in scaling[1:]):
                out[:, j] = codec.transform(columns[j])
            else:
                scaled.append((j, *scaling))
        if scaled:
            _scaling_engine.scaled_into(out, np.array([entry[0] for entry in scaled], dtype=np.int64),
                                        [np.ascontiguousarray(entry[1], dtype=np.float64) for entry in scaled],
                                        *(np.array([entry[k] for entry in scaled], dtype=np.float64)
                                          for k in (2, 3, 4)))
        return out

    def transform_rows(self, frame, rows, dtype="float64", order="C"):
        """``transform`` of the rows at positions ``rows`` of a DataFrame holding the features among its
        columns, read a column (or a block of number columns) at a time: the rows are never copied as a whole
        first.

        ``dtype`` other than float64 gives ``transform(...).astype(dtype, order=order)``: each column is
        computed in float64 and rounded as it is stored, without the float64 rows of every column.
        """
        rows = np.asarray(rows, dtype=np.int64)
        out = mapped_empty((rows.shape[0], self.n_features_in_), dtype=dtype, order=order)
        done = self._number_blocks_into(out, frame, rows)
        numbers = missing = None
        for j, name in enumerate(self.feature_names):
            if j in done:
                continue
            column, codec = frame[name], self.codecs[name]
            if not plain_numbers(codec, column):
                out[:, j] = codec.transform(column.iloc[rows])
                continue
            # A number column in a NumPy dtype: its rows gathered from the column's own values (an integer
            # column's cast as they are copied, as ``to_numbers`` casts them) and put on the model scale in
            # place, the codec's arithmetic in the same order, in one buffer that every such column reuses (not
            # a new array of the rows at each step of each column).
            raw, fill, low, scale = column.to_numpy(), codec.fill_value_, codec.min_, codec.scale_
            if numbers is None:
                numbers, missing = np.empty(rows.shape[0]), np.empty(rows.shape[0], dtype=bool)
            # "wrap" reads a position from the end as iloc does, straight into the buffer ("raise" copies).
            if raw.dtype == np.float64:
                np.take(raw, rows, out=numbers, mode="wrap")
            else:
                numbers[:] = np.take(raw, rows, mode="wrap")
            np.copyto(numbers, fill, where=np.isnan(numbers, out=missing))
            numbers -= low
            numbers /= scale
            out[:, j] = numbers
        return out

    # Cells of a block of number columns gathered at once, and the fewest columns of one dtype gathered so.
    # pandas looks a column up by name in some 50 us, a thousand columns in a twentieth of a second, where
    # the arithmetic of a few rows is nothing; a block of rows and columns costs about as much as a dozen
    # look-ups. A long table (a block of fewer columns) is read a column at a time, into one buffer.
    _BLOCK_CELLS = 1 << 20
    _BLOCK_FROM = 16

    def _number_blocks_into(self, out, frame, rows):
        """Put the rows at ``rows`` of the table's many number columns of one NumPy dtype on the model scale,
        a block of columns at a time, into their columns of ``out``; the set of features written.

        Each block is the codecs' arithmetic of ``transform_rows``, in the same order, on a float64 block (the
        same bits as each column alone)."""
        width = self._BLOCK_CELLS // max(1, rows.shape[0])
        if self.n_features_in_ < self._BLOCK_FROM or width < self._BLOCK_FROM:
            return set()
        if not frame.columns.is_unique:
            return set()
        places = frame.columns.get_indexer(self.feature_names)
        if (places < 0).any():
            return set()  # a column the table lacks: refused by name, column by column
        dtypes = frame.dtypes.to_numpy()
        by_dtype = {}
        for j, name in enumerate(self.feature_names):
            if _plain_number_dtype(self.codecs[name], dtypes[places[j]]):
                by_dtype.setdefault(dtypes[places[j]], []).append(j)
        done = set()
        for features in by_dtype.values():
            if len(features) < self._BLOCK_FROM:
                continue
            for start in range(0, len(features), width):
                block = np.asarray(features[start:start + width])
                codecs = [self.codecs[self.feature_names[j]] for j in block]
                # pandas gathers the rows, then the block's columns: the rows of a long table are not copied.
                numbers = frame.iloc[rows, places[block]].to_numpy().astype(np.float64, copy=False)
                if not numbers.flags.writeable:
                    numbers = numbers.copy()  # pandas' own values, lent read-only
                np.copyto(numbers, np.array([codec.fill_value_ for codec in codecs], dtype=np.float64),
                          where=np.isnan(numbers))
                numbers -= np.array([codec.min_ for codec in codecs], dtype=np.float64)
                numbers /= np.array([codec.scale_ for codec in codecs], dtype=np.float64)
                out[:, block] = numbers
            done.update(features)
        return done

    def inverse_transform(self, Z):
        """The raw values of a model-scale matrix, as an object array."""
        Z = np.asarray(Z, dtype="float64")
        out = np.empty(Z.shape, dtype=object)
        for j, name in enumerate(self.feature_names):
            out[:, j] = self.codecs[name].inverse_transform(Z[:, j])
        return out

    def transform_feature(self, feature_name, values):
        """One feature's raw values on the model scale."""
        return self._codec(feature_name).transform(values)

    def inverse_transform_feature(self, feature_name, values):
        """One feature's model-scale values back on the raw scale (labels for categories)."""
        return self._codec(feature_name).inverse_transform(values)

    def categories(self, feature_name):
        """The category label of each code of a categorical feature; None for a numerical one."""
        return self._codec(feature_name).labels_

    def get_feature_names_out(self):
        return np.array(self.feature_names, dtype=object)


class TargetTransformer:
    """The dataset's fitted target encoding (``yt``).

    ``transformer_`` is a scikit-learn pipeline whose step "union" holds one
    entry "ntransformer" in its ``transformer_list``.  A classification target
    is encoded to 0.0/1.0 (labels in sorted order); a regression target stays on
    its own scale, so the entry has no "scaling" step and every metric and
    prediction is in the target's units.
    """

    def __init__(self, task_type):
        self.task_type = task_type

    def fit(self, y):
        y = np.asarray(y, dtype=object).reshape(-1, 1)
        if self.task_type == "classification":
            encoder = OrdinalEncoder(categories=[_sorted_categories(y.ravel())],
                                     dtype=np.float64)
            inner = Pipeline([("encoding", encoder)])
        else:
            inner = Pipeline([("numeric", FunctionTransformer(_as_float, inverse_func=_as_float,
                                                              check_inverse=False))])
        self.transformer_ = Pipeline([("union", FeatureUnion([("ntransformer", inner)]))])
        self.transformer_.fit(y)
        if self.task_type == "classification":
            self.classes_ = np.array(inner.named_steps["encoding"].categories_[0], dtype=object)
        return self

    def _inner(self):
        return dict(self.transformer_.named_steps["union"].transformer_list)["ntransformer"]

    def transform(self, y):
        """The target on the model scale, as a 1-D float64 array."""
        if self.task_type != "classification" and hasattr(self, "transformer_"):
            values = np.asarray(y)
            if values.dtype.kind in "biuf":
                # The regression pipeline only reads the numbers as float64: done here without a Python
                # object per row (a large table's target would take four times its size for them).
                return values.astype("float64").ravel()
        y = np.asarray(y, dtype=object).reshape(-1, 1)
        return np.asarray(self.transformer_.transform(y), dtype="float64").ravel()

    def inverse_transform(self, z):
        """Model-scale targets (1-D or one column) back to the original values."""
        z = np.asarray(z, dtype="float64").reshape(-1, 1)
        if self.task_type == "classification":
            codes = np.clip(np.rint(z.ravel()), 0, len(self.classes_) - 1).astype(int)
            return self.classes_[codes]
        return self._inner().inverse_transform(z).ravel()


def _as_float(values):
    return np.asarray(values, dtype="float64")


__all__ = ["ColumnCodec", "FeatureTransformer", "TargetTransformer", "fit_codecs", "level_order", "to_numbers",
           "NUMERICAL", "CATEGORICAL"]
