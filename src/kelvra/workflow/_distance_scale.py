"""The scale a feature distance is read on, said beside the tables that need it.

PSI and KS compare shares and ranks, which the model's min-max scaling leaves
as they are; WD1 is a distance in the values' own units, so a table of WD1
read on the model's scale is the column's distance divided by its range.
"""

import numpy as np

from ..diagnoser.utils import category_distance_note
from ..utils.results import add_notes

WD1_MODEL_SCALE = ("WD1 is on the model scale, where each numerical feature runs from 0 to 1 over the whole table: "
                   "times a column's range (max - min) it is in the column's units.")


def say_wd1_scale(result, distance_metric, on_model_scale=True, categorical=()):
    """Note on ``result`` that its WD1 distances are on the model's scale; other distances get no note.

    ``on_model_scale`` False: the distances were read on the caller's own
    values (scored data), which are in the columns' units already.
    ``categorical``: the table's categorical features, whose WD1 and KS are
    total variation distances, which the note says.
    """
    if distance_metric == "WD1" and on_model_scale:
        add_notes(result, WD1_MODEL_SCALE)
    said = category_distance_note(distance_metric, list(categorical or ()))
    if said is not None:
        add_notes(result, said)
    return result


def model_scale(x, feature_types=None):
    """A new float array of ``x`` (every row, in the caller's own units) read as the model reads a prepared table.

    A numerical column runs from 0 to 1 over the rows given (a constant column
    is 0); a categorical column holds the rank of its value among the column's
    distinct values, 0 to k-1, as a prepared table codes sorted levels. Data
    scored elsewhere are clustered and measured on it, so that the same rows
    give the same clusters and distances as the trained model's diagnostics,
    and no column's units outweigh another's.
    """
    values = np.array(x, dtype=float)
    if values.ndim != 2 or values.shape[0] == 0:
        return values
    kinds = ["numerical"] * values.shape[1] if feature_types is None else list(feature_types)
    categorical = np.array([kind == "categorical" for kind in kinds], dtype=bool)
    numerical = ~categorical
    if numerical.any():
        part = values[:, numerical]
        low = part.min(axis=0)
        span = part.max(axis=0) - low
        values[:, numerical] = (part - low) / np.where(span > 0, span, 1.0)
    for j in np.flatnonzero(categorical):
        values[:, j] = np.unique(values[:, j], return_inverse=True)[1].ravel()
    return values


def scaled_by(pipeline):
    """True when ``pipeline`` reads its rows on the model's scale (a scored-data stand-in reads them as given)."""
    return getattr(pipeline, "transform_original", None) is not None
