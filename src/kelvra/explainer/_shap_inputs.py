"""The model inside a registered estimator, and the columns it reads.

A model registered from outside reaches the explainer wrapped: in
``OriginalScaleModel`` (model-scale rows turned back into the original
columns) and often in a scikit-learn ``Pipeline`` whose last step is the
model. The fast SHAP families explain that last step directly, on the
columns it reads, which is sound only when every column the model reads is
made from the one column at the same position (scaling, encoding codes,
passthrough): interventional Shapley values do not change under such a
column-by-column map, since each coalition takes a whole column from the row
or from the background either way.

A pipeline whose steps make each of their columns from one feature (one-hot
encoders, binning, scalers, imputers and pass-through, alone or in a
``ColumnTransformer``, in pipelines and column transformers nested to any
depth; see ``_column_blocks``) is unwrapped too: ``owners``
names the feature of each column its last step reads. The columns of one
feature are then one player: a linear final step's value of a feature is the
sum of its columns' terms, and the tree engine takes a feature's whole block
from the explained row or from the background row, so that either gives the
exact values of the user's features through the whole pipeline. A step that
makes a column from several features (PCA, polynomial features) is named by
``untraced_note``: such a pipeline is explained through its own score.

A sparse matrix handed to the model is read as the model reads it: xgboost
takes an absent entry for a missing value, scikit-learn's trees (which
densify) for a zero.
"""

import weakref

import numpy as np
import pandas as pd
from scipy import sparse
from sklearn.compose import ColumnTransformer
from sklearn.pipeline import Pipeline

from ..data.model_cache import unchangeable
from ._column_blocks import Untraced, step_owners, trace
from ._shap_xgboost import is_xgboost


class ModelInputs:
    """The innermost model, the map from the explainer's rows to its inputs, and the scored class.

    ``positive`` is the position in ``model.classes_`` of the class the
    system scores as class 1 (None for a regressor).
    """

    def __init__(self, model, steps, positive, owners=None, n_features=None, loaded_first=False):
        self.model = model
        self._steps = steps
        # True when the first step is the outside-model adapter, which gives the rows as loaded.
        self.loaded_first = loaded_first
        self.positive = positive
        # owners[c]: the feature that the model's input column c is made from (None: column c is feature c).
        self.owners = owners
        # xgboost reads an entry a sparse matrix does not hold as missing; other models as a zero.
        self._absent_missing = is_xgboost(model)
        # True once the steps have handed the model a sparse matrix.
        self.sparse = False
        # (weak reference to read-only rows, their model inputs): rows the explainer transforms again and again
        # (its sample, checked, read as background, then explained) go through the steps once.
        self._known = None
        self._grouping = None
        if owners is not None:
            self._grouping = np.zeros((len(owners), n_features))
            self._grouping[np.arange(len(owners)), owners] = 1.0

    @property
    def wrapped(self):
        """True when the rows go through some steps before the model reads them."""
        return bool(self._steps)

    @property
    def grouped(self):
        """True when the model reads transformed columns whose values are summed per feature."""
        return self.owners is not None

    def transform(self, X, first=0):
        """The model's input columns of rows X; ``first``: the steps X has gone through already."""
        known = self._known
        if first == 0 and known is not None and known[0]() is X:
            return known[1].copy()
        Z = X
        for step in self._steps[first:]:
            Z = step(Z)
        if sparse.issparse(Z):
            self.sparse = True
            Z = _dense(Z, self._absent_missing)
        Z = Z.to_numpy() if hasattr(Z, "to_numpy") else Z
        return np.ascontiguousarray(Z, dtype=float)

    def know(self, X, Z):
        """Keep ``Z`` as the model's inputs of rows X (``transform(X)``) when no one can write X: the next
        ``transform(X)`` is a copy of them."""
        if unchangeable(X):
            self._known = (weakref.ref(X), np.array(Z, dtype=float, order="C"))

    def per_feature(self, values):
        """Values of the model's input columns summed into the features they are made from."""
        return values if self._grouping is None else values @ self._grouping


def _dense(Z, absent_missing):
    """A sparse matrix as a dense one: the entries it does not hold are NaN when ``absent_missing``, else zeros."""
    if not absent_missing:
        return Z.toarray()
    Z = Z.tocoo()
    dense = np.full(Z.shape, np.nan)
    dense[Z.row, Z.col] = Z.data
    return dense


class _NamedColumns:
    """The model's scoring methods, handed its input columns as a frame of the names it was fitted on."""

    def __init__(self, model, names):
        self._model = model
        self._names = names
        for method in ("predict", "predict_proba", "decision_function"):
            if hasattr(model, method):
                setattr(self, method, self._named(getattr(model, method)))

    def _named(self, method):
        return lambda Z: method(pd.DataFrame(Z, columns=self._names, copy=False))

    def __getattr__(self, name):
        return getattr(self._model, name)


def scoring_model(model):
    """The model, whose scoring methods take its input columns as an array.

    A model fitted on named columns (after a transformer with pandas output)
    is handed them by those names.
    """
    names = getattr(model, "feature_names_in_", None)
    return model if names is None else _NamedColumns(model, list(names))


def _last_class(model):
    classes = getattr(model, "classes_", None)
    return None if classes is None else len(classes) - 1


# Rows whose columns are each shuffled by one permutation of their own: a column made from two columns pairs
# their values from two different rows, which the rows themselves never do. With few rows two columns'
# permutations may agree; the check is repeated until chance agreement is below one in a million.
_SHUFFLE_SEED = 0x5348
_AGREEMENT = 1e-6


def _shuffles(n_rows):
    """How many shuffles leave two columns' permutations equal with less than the agreed chance."""
    if n_rows < 2:
        return 0
    log_orders = float(np.sum(np.log(np.arange(2, n_rows + 1))))
    return int(np.ceil(-np.log(_AGREEMENT) / log_orders))


def _shuffled(rows, orders):
    """Rows whose column j is column j of ``rows`` taken in the order ``orders[:, j]``, in its own dtype."""
    if not isinstance(rows, pd.DataFrame):
        return np.asarray(rows)[orders, np.arange(rows.shape[1])]
    # The columns of one numpy dtype are shuffled as one array, so that a wide table costs a few calls;
    # a pandas dtype (categorical, Arrow, nullable) keeps its own array.
    groups, parts, placed = {}, [], []
    for k, dtype in enumerate(rows.dtypes):
        groups.setdefault(dtype if isinstance(dtype, np.dtype) else k, []).append(k)
    for key, columns in groups.items():
        columns = np.asarray(columns)
        if isinstance(key, np.dtype):
            block = rows.iloc[:, columns].to_numpy(dtype=key)
            parts.append(pd.DataFrame(block[orders[:, columns], np.arange(len(columns))], copy=False))
        else:
            parts.append(pd.DataFrame({0: rows.iloc[:, key].array.take(orders[:, key])}, copy=False))
        placed.extend(columns)
    shuffled = pd.concat(parts, axis=1, ignore_index=True).iloc[:, np.argsort(placed)]
    shuffled.columns = rows.columns
    return shuffled


def _follows_owners(transform, rows, base, owners):
    """True when each column c of ``transform(rows)`` (``base``) is a function of column ``owners[c]`` of the
    rows alone, row by row.

    Every column of the rows is shuffled at once, each by a permutation of its own: each output column must
    then be its own base values taken in its owner's order. Two transforms a shuffle, whatever the number of
    columns.
    """
    n_rows = len(base)
    columns = np.arange(base.shape[1])
    gen = np.random.default_rng(_SHUFFLE_SEED)
    for _ in range(_shuffles(n_rows)):
        orders = np.argsort(gen.random((n_rows, rows.shape[1])), axis=0)
        changed = transform(_shuffled(rows, orders))
        if changed.shape != base.shape:
            return False
        if not np.array_equal(changed, base[orders[:, owners], columns], equal_nan=True):
            return False
    return True


def _moves_only_own_columns(inputs, background, owners):
    """True when each of the model's input columns depends on its owner among the rows' columns alone.

    ``owners[c]`` is the column of the rows that input column c is made from.
    """
    # An outside model's rows are moved as the user's rows, after the adapter has given them as loaded: the
    # adapter reads a built row's cells from the table by the row's other cells, which a check moving the
    # columns of the rows is not about.
    first = int(inputs.loaded_first)
    try:
        rows = background
        for step in inputs._steps[:first]:
            rows = step(rows)
        base = inputs.transform(rows, first)
        if base.shape != (len(background), len(owners)):
            return False
        if not _follows_owners(lambda moved: inputs.transform(moved, first), rows, base, owners):
            return False
        inputs.know(background, base)
        return True
    except Exception:  # noqa: BLE001 - steps that refuse the rows are not traced
        return False


def _pipeline_owners(pipeline, n_features):
    """(the feature of each column the pipeline's last step reads, or None; the step not traced, or None)."""
    owners = np.arange(n_features)
    for _, step in pipeline.steps[:-1]:
        if step is None or (isinstance(step, str) and step == "passthrough"):
            continue
        columns = trace(step, len(owners))
        if isinstance(columns, Untraced):
            return None, columns
        owners = owners[columns]
    return owners, None


def _unwrapped(estimator):
    """(the outer steps, the pipeline or None, the innermost model, the scored class or None)."""
    steps = []
    model = estimator
    positive = None
    # An outside model fitted on the original columns (the services' adapter, known by its parts).
    if hasattr(model, "original_frame") and hasattr(model, "estimator"):
        steps.append(model.original_frame)
        columns = getattr(model, "_proba_columns", None)
        if columns is not None:
            positive = int(columns[1])
        model = model.estimator
    elif hasattr(model, "estimator") and getattr(model, "_proba_columns", None) is not None:
        # A classifier on the model scale whose classes are listed as the codes 1, 0 (the services' adapter):
        # its own model, explaining its column of class code 1.
        positive = int(model._proba_columns[1])
        model = model.estimator
    pipeline = model if isinstance(model, Pipeline) and len(model.steps) > 1 else None
    if pipeline is not None:
        model = pipeline.steps[-1][1]
    return steps, pipeline, model, positive


def untraced_note(estimator, n_features):
    """The sentence naming the first pipeline step whose columns are not traced to single features, and why;
    None when every step is traced."""
    _, pipeline, _, _ = _unwrapped(estimator)
    if pipeline is None:
        return None
    _, step = _pipeline_owners(pipeline, n_features)
    return None if step is None else step.sentence()


def _tree_reason(model, positive, regressor):
    """The sentence saying why the tree engine cannot read the model's trees; None when it can, or it is no tree
    model."""
    from ._tree_reasons import TreeNotRead
    from ._tree_tables import read_trees

    try:
        read_trees(model, _last_class(model) if positive is None else positive, regressor)
    except TreeNotRead as reason:
        return str(reason)
    except Exception:  # noqa: BLE001 - a model the reader cannot look into has no reason to give here
        return None
    return None


def _unread_types_note(frame):
    """The sentence naming the columns an outside model is given in types the engines cannot read as numbers."""
    if not isinstance(frame, pd.DataFrame):
        return None
    unread = []
    for name, column in frame.items():
        try:
            np.asarray(column, dtype=float)
        except (TypeError, ValueError):
            unread.append(f'"{name}" ({column.dtype})')
    if not unread:
        return None
    return (f"The model reads {', '.join(unread)} in the type{'s' if len(unread) > 1 else ''} loaded, which the "
            "fast engines do not read as numbers, so the model is explained through its own score.")


def _moving_block(transformer, data, blocks=()):
    """(the innermost step whose output columns moved with an input column they are not made from on ``data``,
    the column transformer blocks that hold it), or None."""
    if isinstance(transformer, Pipeline):
        for _, step in transformer.steps:
            if step is None or isinstance(step, str):
                continue
            found = _moving_block(step, data, blocks)
            if found is not None:
                return found
            data = step.transform(data)
        return None
    if isinstance(transformer, ColumnTransformer):
        inputs = getattr(transformer, "_transformer_to_input_indices", {})
        for name, fitted, _ in transformer.transformers_:
            if fitted is None or isinstance(fitted, str) or not len(inputs.get(name, [])):
                continue
            columns = np.asarray(inputs[name], dtype=np.int64)
            part = data.iloc[:, columns] if isinstance(data, pd.DataFrame) else np.asarray(data)[:, columns]
            found = _moving_block(fitted, part, blocks + (name,))
            if found is not None:
                return found
        return None
    owners = step_owners(transformer, data.shape[1])
    if owners is None:
        return None
    try:
        base = _dense_values(transformer.transform(data))
        if not _follows_owners(lambda moved: _dense_values(transformer.transform(moved)), data, base, owners):
            return Untraced(transformer, blocks)
    except Exception:  # noqa: BLE001 - a step that cannot be read this way names nothing
        return None
    return None


def _dense_values(Z):
    Z = Z.toarray() if sparse.issparse(Z) else Z
    return np.asarray(Z.to_numpy() if hasattr(Z, "to_numpy") else Z, dtype=float)


def untraced_columns_note(estimator, background):
    """Why a model is not explained on its own columns, naming the step: the tree engine's reason, the columns
    in types the engines do not read, the pipeline step not traced, or the step whose columns did not follow
    one feature each on the sample (``background``, the explainer's rows)."""
    outer, pipeline, model, positive = _unwrapped(estimator)
    data = background
    try:
        for step in outer:
            data = step(data)
    except Exception:  # noqa: BLE001 - rows the model's adapter refuses are reported where they are scored
        data = None
    from ._response import is_regressor_like

    reason = _tree_reason(model, positive, is_regressor_like(estimator))
    if pipeline is None:
        return reason or (_unread_types_note(data) if data is not None else None)
    note = untraced_note(estimator, background.shape[1])
    if note is not None:
        return note
    moving = None if data is None else _moving_block(pipeline[:-1], data)
    if moving is not None:
        where = moving._where()
        return (f"The pipeline's {moving.name}{where} is read column by column, but on the sample a column it "
                "makes moved with another feature, so its final model is explained through the whole pipeline.")
    if reason is not None:
        return reason
    try:
        inner = pipeline[:-1].transform(data) if data is not None else None
    except Exception:  # noqa: BLE001
        inner = None
    note = _unread_types_note(inner)
    if note is not None:
        return note
    return ("A column the pipeline's final model reads moved with another feature than the one it is made from on "
            "the sample, so its final model is explained through the whole pipeline.")


def model_inputs(estimator, background):
    """The model a fast family may explain, or None when its inputs cannot be traced to the rows' columns."""
    outer, pipeline, model, positive = _unwrapped(estimator)
    if positive is None:
        positive = _last_class(model)
    if pipeline is None:
        inputs = ModelInputs(model, outer, positive, loaded_first=bool(outer))
        if outer and not _moves_only_own_columns(inputs, background, np.arange(background.shape[1])):
            return None
        return inputs
    steps = outer + [pipeline[:-1].transform]
    owners, _ = _pipeline_owners(pipeline, background.shape[1])
    if owners is None or (len(owners) == background.shape[1] and np.array_equal(owners, np.arange(len(owners)))):
        # Column c made from feature c, as every pipeline of one-to-one steps; else a pipeline whose
        # steps are not read, which may still pass each column through on its own.
        inputs = ModelInputs(model, steps, positive, loaded_first=bool(outer))
        if _moves_only_own_columns(inputs, background, np.arange(background.shape[1])):
            return inputs
        if owners is None:
            return None
    inputs = ModelInputs(model, steps, positive, owners, background.shape[1], loaded_first=bool(outer))
    return inputs if _moves_only_own_columns(inputs, background, owners) else None
