"""Which feature each output column of a fitted ``ColumnTransformer`` is made from.

Only transformers that map each of their input columns on its own are read:
one-hot encoders (a block of columns per input column), scalers and ordinal
encoders (one column per input column), pass-through and drop. Anything else,
a transformer whose columns are not traced here, gives None.
"""

import numpy as np
from sklearn.compose import ColumnTransformer
from sklearn.preprocessing import (FunctionTransformer, MaxAbsScaler, MinMaxScaler, OneHotEncoder,
                                   OrdinalEncoder, RobustScaler, StandardScaler)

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


def _block_owners(transformer, inputs):
    """The feature of each output column of one transformer, or None when it is not traced."""
    if _is_passthrough(transformer) or isinstance(transformer, _ONE_TO_ONE):
        return list(inputs)
    if isinstance(transformer, OneHotEncoder):
        widths = _one_hot_widths(transformer)
        if len(widths) != len(inputs):
            return None
        return [feature for feature, width in zip(inputs, widths) for _ in range(width)]
    return None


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
