"""Which feature each output column of a fitted transformer is made from.

Only transformers that map each of their input columns on its own are read:
one-hot encoders and binning (a block of columns per input column), scalers,
ordinal encoders, imputers (one column per input column, and a missing-value
indicator column per input column it flags), pass-through and drop, alone or
as the parts of a ``ColumnTransformer``. Anything else, a transformer whose
columns are not traced here (one that mixes features, such as PCA or
polynomial features), gives None.
"""

import numpy as np
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.preprocessing import (FunctionTransformer, KBinsDiscretizer, MaxAbsScaler, MinMaxScaler,
                                   OneHotEncoder, OrdinalEncoder, RobustScaler, StandardScaler)

_ONE_TO_ONE = (StandardScaler, MinMaxScaler, MaxAbsScaler, RobustScaler, OrdinalEncoder)


def _is_passthrough(transformer):
    if isinstance(transformer, str):
        return transformer == "passthrough"
    # The fitted remainder "passthrough" is an identity FunctionTransformer.
    return type(transformer) is FunctionTransformer and transformer.func is None


def _one_hot_widths(encoder):
    """Output columns per input column of a fitted one-hot encoder."""
    widths = []
    infrequent = getattr(encoder, "infrequent_categories_", None)
    drop = getattr(encoder, "drop_idx_", None)
    for i, categories in enumerate(encoder.categories_):
        width = len(categories)
        if infrequent is not None and infrequent[i] is not None:
            # The rare categories share one column.
            width -= len(infrequent[i]) - 1
        if drop is not None and drop[i] is not None:
            width -= 1
        widths.append(width)
    return widths


def _imputed_owners(imputer, inputs):
    """An imputer's columns: the input columns it keeps (an all-missing one may be dropped), then its indicators."""
    kept = np.arange(len(inputs))
    statistics = np.asarray(getattr(imputer, "statistics_", []))
    if (imputer.strategy != "constant" and not getattr(imputer, "keep_empty_features", False)
            and statistics.dtype.kind == "f"):
        kept = kept[~np.isnan(statistics)]
    flagged = [] if getattr(imputer, "indicator_", None) is None else list(imputer.indicator_.features_)
    return [inputs[j] for j in kept] + [inputs[j] for j in flagged]


def _block_widths(transformer):
    """Output columns per input column of a fitted one-hot encoder or binning, None for another transformer."""
    if isinstance(transformer, OneHotEncoder):
        return _one_hot_widths(transformer)
    if isinstance(transformer, KBinsDiscretizer):
        bins = np.asarray(transformer.n_bins_, dtype=int)
        return list(bins) if transformer.encode.startswith("onehot") else [1] * len(bins)
    return None


def _block_owners(transformer, inputs):
    """The feature of each output column of one transformer, or None when it is not traced."""
    inputs = list(inputs)
    if _is_passthrough(transformer) or isinstance(transformer, _ONE_TO_ONE):
        return inputs
    if isinstance(transformer, SimpleImputer):
        return _imputed_owners(transformer, inputs)
    widths = _block_widths(transformer)
    if widths is None or len(widths) != len(inputs):
        return None
    return [feature for feature, width in zip(inputs, widths) for _ in range(width)]


def step_owners(transformer, n_features):
    """For a fitted transformer of ``n_features`` columns: the feature of each output column, or None."""
    if isinstance(transformer, ColumnTransformer):
        return column_owners(transformer, n_features)
    if getattr(transformer, "n_features_in_", n_features) != n_features:
        return None
    columns = _block_owners(transformer, range(n_features))
    return None if columns is None else np.asarray(columns, dtype=np.int64)


def column_owners(transformer, n_features):
    """For a fitted ColumnTransformer on ``n_features`` columns: the feature of each output column, or None."""
    if not isinstance(transformer, ColumnTransformer):
        return None
    slices = getattr(transformer, "output_indices_", None)
    inputs = getattr(transformer, "_transformer_to_input_indices", None)
    if slices is None or inputs is None or getattr(transformer, "n_features_in_", None) != n_features:
        return None
    width = max((s.stop for s in slices.values()), default=0)
    owners = np.full(width, -1)
    for name, fitted, _ in transformer.transformers_:
        block = slices.get(name)
        if block is None or block.stop == block.start:
            # Dropped (or empty): the model reads nothing of these columns.
            continue
        columns = _block_owners(fitted, inputs.get(name, []))
        if columns is None or len(columns) != block.stop - block.start:
            return None
        owners[block] = columns
    if (owners < 0).any():
        return None
    return owners
