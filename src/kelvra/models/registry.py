"""Registries from model key to estimator class, one per task.

A registry lists only the models that exist. Asking it for one of the other
built-in keys of the configuration ("tree", "figs", ...) raises
``KelvraError("<display name> is not available.")``; an unknown key raises
``KeyError`` as a dict does.
"""

from collections.abc import Mapping

from ..config.estimator_settings import model_name_items
from ..exceptions import KelvraError


def _key_order(key):
    keys = list(model_name_items)
    return (keys.index(key), "") if key in model_name_items else (len(keys), str(key))


class ModelRegistry(Mapping):
    """Model key to estimator class; iterates in the configuration's model order."""

    def __init__(self, classes):
        self._classes = dict(classes)

    def __getitem__(self, key):
        if key in self._classes:
            return self._classes[key]
        if key in model_name_items:
            raise KelvraError(f"{model_name_items[key]} is not available.")
        raise KeyError(key)

    def __setitem__(self, key, estimator_class):
        self._classes[key] = estimator_class

    def __contains__(self, key):
        return key in self._classes

    def __iter__(self):
        return iter(sorted(self._classes, key=_key_order))

    def __len__(self):
        return len(self._classes)

    def get(self, key, default=None):
        return self._classes.get(key, default)

    def __repr__(self):
        entries = ", ".join(f"{key!r}: {self._classes[key].__qualname__}" for key in self)
        return f"{type(self).__name__}({{{entries}}})"


def _own_ancestors(estimator_class):
    """Ancestors of a class that belong to this package, itself included."""
    return {base for base in estimator_class.__mro__ if base.__module__.startswith("kelvra.")}


def family_classes(key, *registries, extra=()):
    """Classes whose instances are models of a key: the registered ones and their common own base."""
    registered = [registry[key] for registry in registries if key in registry]
    classes = set(extra) | {c for c in registered if isinstance(c, type)}
    if len(registered) > 1 and all(isinstance(c, type) for c in registered):
        common = set.intersection(*(_own_ancestors(c) for c in registered))
        classes |= common
    return classes


def model_name(estimator, registries, extra_bases):
    """Registry key of a built-in model instance, else "arbitrary"."""
    keys = sorted(set().union(*(set(registry) for registry in registries)) | set(extra_bases), key=_key_order)
    for key in keys:
        classes = family_classes(key, *registries, extra=extra_bases.get(key, ()))
        if any(isinstance(estimator, c) for c in classes):
            return key
    return "arbitrary"
