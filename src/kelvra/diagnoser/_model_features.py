"""The feature names (or types) of one model of a comparison.

Compared models may read different features of one dataset (one trained
before a feature selection, one after): each model's rows then hold its own
columns, and its names come in a dict keyed by model name. Shared names come
as one list, read by every model alike.
"""


def of_model(shared_or_own, name):
    """The model ``name``'s entry of a dict keyed by model name; anything else is shared by every model."""
    if isinstance(shared_or_own, dict):
        return shared_or_own[name]
    return shared_or_own


__all__ = ["of_model"]
