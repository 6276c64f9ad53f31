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
"""

import numpy as np
from sklearn.pipeline import Pipeline


class ModelInputs:
    """The innermost model, the map from the explainer's rows to its inputs, and the scored class.

    ``positive`` is the position in ``model.classes_`` of the class the
    system scores as class 1 (None for a regressor).
    """

    def __init__(self, model, steps, positive):
        self.model = model
        self._steps = steps
        self.positive = positive

    def transform(self, X):
        Z = X
        for step in self._steps:
            Z = step(Z)
        Z = Z.to_numpy() if hasattr(Z, "to_numpy") else Z
        return np.ascontiguousarray(Z, dtype=float)


def _last_class(model):
    classes = getattr(model, "classes_", None)
    return None if classes is None else len(classes) - 1


def _column_by_column(inputs, background):
    """True when column j of the model's inputs depends on column j of the rows alone.

    Each column of the background is moved by one row in turn: the model's
    other input columns must not change.
    """
    try:
        base = inputs.transform(background)
    except Exception:
        return False
    if base.shape != background.shape:
        return False
    for j in range(background.shape[1]):
        moved = background.copy()
        moved[:, j] = np.roll(moved[:, j], 1)
        try:
            changed = inputs.transform(moved)
        except Exception:
            return False
        others = np.arange(background.shape[1]) != j
        if not np.array_equal(changed[:, others], base[:, others], equal_nan=True):
            return False
    return True


def model_inputs(estimator, background):
    """The model a fast family may explain, or None when its inputs are not the rows' columns."""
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
    if isinstance(model, Pipeline) and len(model.steps) > 1:
        prefix = model[:-1]
        steps.append(prefix.transform)
        model = model.steps[-1][1]
    if positive is None:
        positive = _last_class(model)
    inputs = ModelInputs(model, steps, positive)
    if steps and not _column_by_column(inputs, background):
        return None
    return inputs
