"""What each model of a comparison reads, and how its failure is told.

Compared models may read different features of one dataset (one trained
before a feature selection, one after): each model's rows then hold its own
columns, and its names come in a dict keyed by model name. Shared names come
as one list, read by every model alike.
"""

from contextlib import contextmanager

from ..exceptions import KelvraException


def of_model(shared_or_own, name):
    """The model ``name``'s entry of a dict keyed by model name; anything else is shared by every model."""
    if isinstance(shared_or_own, dict):
        return shared_or_own[name]
    return shared_or_own


@contextmanager
def naming_the_model(name, models):
    """Within it, a refusal met while the model ``name`` of several compared ``models`` is read starts with
    its name ("xgb2: ..."): the comparison stops there, and its words ("The model cannot read ...") would not
    say which of the models failed. A single model's refusal is its own.

    Used where one model can fail while the others answer: on rows that none of them was registered on
    (perturbed ones), which each model reads or scores its own way.
    """
    try:
        yield
    except KelvraException as exc:
        if len(models) < 2:
            raise
        raise type(exc)(f"{name}: {exc}") from exc


__all__ = ["naming_the_model", "of_model"]
