"""The feature-importance table of the fairness workflow service.

Interpretable built-in models answer with their own importance, read from an
interpretation service on the training side; the tree models and outside
models get permutation importance on the training rows (one repeat).
"""

import pandas as pd

from ...config import model_name_items
from ...models import get_model_name
from ...utils.kernel_capture import Muted
from ...utils.thread_output import printed_here

# Built-in model keys whose interpreters give a global importance.
INTERPRETABLE_MODELS = [key for key in model_name_items if key not in ("tree", "figs")]


def _importance_value(pipeline):
    name = get_model_name(pipeline.estimator)
    if name in INTERPRETABLE_MODELS:
        from ..insight_service import InterpretAPI

        return InterpretAPI(pipeline=pipeline).unp.get_fi().value
    from ...explainer import PFI

    # A registered model is given its training rows by position: no model-scale copy of them is built.
    train_x, train_y = pipeline.scored_rows(train=True)
    pfi = PFI(pipeline.estimator, feature_names=pipeline.get_feature_names(), n_repeats=1)
    pfi.fit(train_x, train_y)
    return pfi.pfi().value


def rank_features(pipeline):
    """(table, reason): the "Feature Name"/"Importance" table in the source's order, or (None, why not).

    Whatever the ranking prints or displays is captured and dropped.  A
    ranking that fails does not stop the service: the reason is handed back
    so that the data comparison, the only reader, can report it.
    """
    # Only this thread's text is taken: a swap of the process's streams took other threads' text too.
    with Muted(), printed_here("stdout"), printed_here("stderr"):
        try:
            value = _importance_value(pipeline)
            table = pd.concat([pd.Series(value["feature_names"], name="Feature Name"),
                               pd.Series(value["importance"], name="Importance")], axis=1)
        except Exception as exc:  # noqa: BLE001 - any failure is reported later, by data comparison
            return None, f"{type(exc).__name__}: {exc}"
    return table, None
