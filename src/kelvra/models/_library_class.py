"""A library's class named by a model's class attribute, loaded from its module at first read.

The model families are all defined with the package, but each fits with a
library of its own (interpret, xgboost): a session loads only those of the
models it trains.
"""

import importlib


class LibraryClass:
    """Class attribute: ``module.name``, imported when first read on the class or on an instance."""

    def __init__(self, module, name):
        self.module = module
        self.name = name

    def __get__(self, instance, owner=None):
        return getattr(importlib.import_module(self.module), self.name)

    def __repr__(self):
        return f"<{self.module}.{self.name}, loaded at first use>"
