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

from ..exceptions import KelvraError

NUMERICAL = "numerical"
CATEGORICAL = "categorical"


def to_numbers(values):
    """Column values as float64; raises ValueError when a value is not a number."""
    series = pd.Series(np.asarray(values, dtype=object).ravel())
    return pd.to_numeric(series, errors="raise").to_numpy(dtype="float64", na_value=np.nan)


def _is_missing(values):
    return pd.isna(pd.Series(np.asarray(values, dtype=object).ravel())).to_numpy()


def _sorted_categories(values):
    present = pd.unique(pd.Series(values, dtype=object)[~_is_missing(values)])
    try:
        numeric = pd.to_numeric(pd.Series(present), errors="raise")
        order = np.argsort(numeric.to_numpy(dtype="float64"), kind="stable")
    except (ValueError, TypeError):
        order = np.argsort(np.array([str(v) for v in present], dtype=object), kind="stable")
    return [present[i] for i in order]


class ColumnCodec:
    """The fitted mapping of one raw column to the model scale and back."""

    def __init__(self, name, kind, normalize_strategy="minmax"):
        self.name = name
        self.kind = kind
        self.normalize_strategy = normalize_strategy

    def fit(self, values):
        if self.kind == NUMERICAL:
            numbers = to_numbers(values)
            finite = numbers[np.isfinite(numbers)]
            self.fill_value_ = float(np.median(finite)) if finite.size else 0.0
            numbers = np.where(np.isfinite(numbers), numbers, self.fill_value_)
            self.min_ = float(numbers.min()) if numbers.size else 0.0
            data_range = float(numbers.max()) - self.min_ if numbers.size else 0.0
            # A constant column maps to 0, as scikit-learn's MinMaxScaler does.
            self.scale_ = data_range if data_range > 0 else 1.0
        else:
            self.categories_ = _sorted_categories(values)
            self.has_missing_ = bool(_is_missing(values).any())
            self._codes = {}
            for code, value in enumerate(self.categories_):
                self._codes[_key(value)] = code
        return self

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
        raw = np.asarray(values, dtype=object).ravel()
        missing = _is_missing(raw)
        missing_code = float(len(self.categories_)) if self.has_missing_ else np.nan
        out = np.empty(raw.shape[0], dtype="float64")
        for i, value in enumerate(raw):
            if missing[i]:
                out[i] = missing_code
            else:
                # A value never seen in the fitted table has no code.
                out[i] = self._codes.get(_key(value), np.nan)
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
        codecs[name] = ColumnCodec(name, meta_info[name], normalize_strategy).fit(
            frame[name].to_numpy(dtype=object))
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
            raise KelvraError(f"{feature_name} is not a feature of the data.")
        return self.codecs[feature_name]

    def transform(self, X):
        if isinstance(X, pd.DataFrame):
            X = X.to_numpy(dtype=object)
        X = np.asarray(X, dtype=object)
        if X.ndim != 2 or X.shape[1] != self.n_features_in_:
            raise KelvraError(f"The feature matrix should have {self.n_features_in_} columns.")
        out = np.empty(X.shape, dtype="float64")
        for j, name in enumerate(self.feature_names):
            out[:, j] = self.codecs[name].transform(X[:, j])
        return out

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


__all__ = ["ColumnCodec", "FeatureTransformer", "TargetTransformer", "fit_codecs", "to_numbers",
           "NUMERICAL", "CATEGORICAL"]
