"""Exact-type checks made when a call binds, before the function body runs."""

import functools
import inspect

from ..utils.validation import ArgumentTypeError


def exact_types(**expected):
    """Refuse arguments whose type is not exactly one of the given types.

    ``@exact_types(dataset=(str,))`` accepts a str and refuses None, a str
    subclass or anything else with a TypeError naming the argument, the
    expected type and the given type (a ``KelvraError`` too, so that a
    dispatcher answers it as a message).  Add ``type(None)`` to let None pass.
    Parameters left at their default are not checked.
    """

    def decorate(func):
        signature = inspect.signature(func)
        unknown = set(expected) - set(signature.parameters)
        if unknown:
            raise TypeError(f"{func.__name__} has no parameter {sorted(unknown)[0]}")

        @functools.wraps(func)
        def wrapper(*args, **kwargs):
            bound = signature.bind(*args, **kwargs)
            for name, types in expected.items():
                if name in bound.arguments and type(bound.arguments[name]) not in types:
                    names = " or ".join("None" if t is type(None) else t.__name__ for t in types)
                    got = type(bound.arguments[name]).__name__
                    raise ArgumentTypeError(f'type of argument "{name}" must be {names}; got {got} instead')
            return func(*args, **kwargs)

        return wrapper

    return decorate
