"""The scale a feature distance is read on, said beside the tables that need it.

PSI and KS compare shares and ranks, which the model's min-max scaling leaves
as they are; WD1 is a distance in the values' own units, so a table of WD1
read on the model's scale is the column's distance divided by its range.
"""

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


def scaled_by(pipeline):
    """True when ``pipeline`` reads its rows on the model's scale (a scored-data stand-in reads them as given)."""
    return getattr(pipeline, "transform_original", None) is not None
