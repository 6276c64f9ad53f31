"""Which feature each output column of a fitted transformer is made from.

Only transformers that map each of their input columns on its own are read:
one-hot encoders and binning (a block of columns per input column), scalers,
ordinal encoders, imputers (one column per input column, and a missing-value
indicator column per input column it flags), pass-through and drop, a
``FunctionTransformer`` declared column by column
(``feature_names_out="one-to-one"``), and ``Pipeline`` and
``ColumnTransformer`` made of them, nested to any depth (a pipeline as a
block of a column transformer, a column transformer inside it, ...). A
transformer whose columns are not traced here gives an ``Untraced``: the
step, where it sits, and why.
"""

import numpy as np
from sklearn.compose import ColumnTransformer
from sklearn.impute import SimpleImputer
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import (FunctionTransformer, KBinsDiscretizer, MaxAbsScaler, MinMaxScaler,
                                   OneHotEncoder, OrdinalEncoder, PolynomialFeatures, RobustScaler,
                                   StandardScaler)

_ONE_TO_ONE = (StandardScaler, MinMaxScaler, MaxAbsScaler, RobustScaler, OrdinalEncoder)
# Modules whose transformers make each column from several input columns.
_MIXING_MODULES = ("sklearn.decomposition", "sklearn.cross_decomposition", "sklearn.random_projection",
                   "sklearn.discriminant_analysis", "sklearn.kernel_approximation", "sklearn.manifold")


class Untraced:
    """A step whose columns are not traced to single features: the step, the blocks it sits in, and why."""

    def __init__(self, step, blocks=()):
        self.step = step
        self.blocks = tuple(blocks)

    def within(self, block):
        """The same step seen from the column transformer one level up, whose block ``block`` holds it."""
        return Untraced(self.step, (block,) + self.blocks)

    @property
    def name(self):
        return type(self.step).__name__

    def _where(self):
        if not self.blocks:
            return ""
        # Innermost first: "in block 'b' of the ColumnTransformer's block 'a'".
        inner = "".join(f"block {block!r} of " for block in reversed(self.blocks[1:]))
        return f" in {inner}the ColumnTransformer's block {self.blocks[0]!r}"

    def _why(self):
        step = self.step
        if isinstance(step, PolynomialFeatures):
            return "makes columns from several features (their products)"
        if type(step).__module__.startswith(_MIXING_MODULES):
            return "makes columns from several features (each column mixes them)"
        if isinstance(step, FunctionTransformer):
            return ("applies a function that is not declared to work column by column (feature_names_out="
                    "\"one-to-one\" declares it)")
        return ("is not a step whose columns are traced to single features (encoders, binning, scalers, imputers, "
                "pass-through)")

    def sentence(self):
        return (f"The pipeline's {self.name}{self._where()} {self._why()}, so its final model is explained "
                "through the whole pipeline.")


def _is_passthrough(transformer):
    if transformer is None:
        return True
    if isinstance(transformer, str):
        return transformer == "passthrough"
    # The fitted remainder "passthrough" is an identity FunctionTransformer.
    return type(transformer) is FunctionTransformer and transformer.func is None


def _is_column_by_column(transformer):
    """A FunctionTransformer that declares one output column per input column, in order."""
    return isinstance(transformer, FunctionTransformer) and transformer.feature_names_out == "one-to-one"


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


def _leaf_owners(transformer, n_features):
    """The input column of each output column of one transformer that is neither a pipeline nor a column
    transformer, or None when it is not traced."""
    inputs = list(range(n_features))
    if _is_passthrough(transformer):
        return inputs
    if getattr(transformer, "n_features_in_", n_features) != n_features:
        return None
    if isinstance(transformer, _ONE_TO_ONE) or _is_column_by_column(transformer):
        return inputs
    if isinstance(transformer, SimpleImputer):
        return _imputed_owners(transformer, inputs)
    widths = _block_widths(transformer)
    if widths is None or len(widths) != n_features:
        return None
    return [feature for feature, width in zip(inputs, widths) for _ in range(width)]


def _pipeline_owners(pipeline, n_features):
    owners = np.arange(n_features)
    for _, step in pipeline.steps:
        if _is_passthrough(step):
            continue
        columns = trace(step, len(owners))
        if isinstance(columns, Untraced):
            return columns
        owners = owners[columns]
    return owners


def _column_transformer_owners(transformer, n_features):
    slices = getattr(transformer, "output_indices_", None)
    inputs = getattr(transformer, "_transformer_to_input_indices", None)
    if slices is None or inputs is None or getattr(transformer, "n_features_in_", None) != n_features:
        return Untraced(transformer)
    width = max((s.stop for s in slices.values()), default=0)
    owners = np.full(width, -1)
    for name, fitted, _ in transformer.transformers_:
        block = slices.get(name)
        if block is None or block.stop == block.start:
            # Dropped (or empty): the model reads nothing of these columns.
            continue
        columns_in = np.asarray(inputs.get(name, []), dtype=np.int64)
        columns = trace(fitted, len(columns_in))
        if isinstance(columns, Untraced):
            return columns.within(name)
        if len(columns) != block.stop - block.start:
            return Untraced(fitted).within(name)
        owners[block] = columns_in[columns]
    if (owners < 0).any():
        return Untraced(transformer)
    return owners


def trace(transformer, n_features):
    """For a fitted transformer of ``n_features`` columns: the input column each output column is made from
    (an int64 array), or an ``Untraced`` naming the step that is not traced."""
    if isinstance(transformer, Pipeline):
        return _pipeline_owners(transformer, n_features)
    if isinstance(transformer, ColumnTransformer):
        return _column_transformer_owners(transformer, n_features)
    columns = _leaf_owners(transformer, n_features)
    return Untraced(transformer) if columns is None else np.asarray(columns, dtype=np.int64)


def step_owners(transformer, n_features):
    """For a fitted transformer of ``n_features`` columns: the feature of each output column, or None."""
    columns = trace(transformer, n_features)
    return None if isinstance(columns, Untraced) else columns
